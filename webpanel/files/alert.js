function toggle(alertString, level) {
  var box = document.getElementById('pageAlert');
  var inner = document.getElementById('innerAlert');
  if (level == 0) {
    box.style.backgroundColor = '#5F5';
  } else if (level == 2) {
    box.style.backgroundColor = '#F55';
  } else {
    box.style.backgroundColor = 'yellow';
  }
  if (box.style.display == 'block') {
    box.style.display = 'none';
  } else {
    box.style.display = 'block';
    inner.innerHTML = alertString;
  }
}
