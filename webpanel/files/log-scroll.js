<!--
var numUnits = 0;
var scrolldelay;
function pageScroll() {
  var log_window = document.getElementById('log_window');
  if (log_window && typeof numUnits !== 'undefined') {
    numUnits++;
    log_window.contentWindow.scrollTo(0, numUnits * 10);
  }
  scrolldelay = setTimeout(pageScroll, 10);
}
//-->
