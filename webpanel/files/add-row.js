//<![CDATA[
function addRow() {
  var key = document.getElementById('newVariableName').value;
  var save = document.getElementById('saveButton');
  if (key != '' && key != '0') {
    var table = document.getElementById('configForm');
    var row = table.insertRow(table.rows.length - 1);
    row.className = 'tableViewCol';
    var index = row.insertCell(0);
    index.className = 'tableViewIndex';
    index.textContent = key;
    var input = document.createElement('input');
    input.type = 'text';
    input.name = key;
    input.setAttribute('style', 'width:100%;');
    row.insertCell(1).appendChild(input);
    if (save) {
      save.disabled = false;
    }
  } else {
    alert('You must select a key from the combo box!');
  }
}
//]]>
