//<![CDATA[
var shown = false;
var oldForm = '';
function actionQuery() {
  var area = document.getElementById('@LOCATION_ID@');
  if (shown) {
    area.innerHTML = oldForm;
    shown = false;
  } else {
    oldForm = area.innerHTML;
    area.innerHTML = '@FORM_HTML@ <input type="button" value="Done" onclick="actionQuery()" />';
    shown = true;
  }
}
//]]>
