function toggleBox() {
  var inputs = document.getElementsByTagName('input');
  var master = document.getElementById('@MASTER_ID@');
  for (var i = 0; i < inputs.length; i++) {
    if (!inputs[i].disabled && inputs[i].id == '@GROUP_ID@') {
      inputs[i].checked = master.checked;
    }
  }
}
