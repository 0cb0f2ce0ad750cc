<!--
document.onreadystatechange = function () {
  if (document.readyState == 'interactive') {
    var log_window = document.getElementById('log_window');
    pageScroll();
  }
};
//-->
