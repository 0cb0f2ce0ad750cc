loadPlayLinks();
var playfall = document.createElement('div');
playfall.id = 'playfall';
document.body.appendChild(playfall);
swfobject.embedSWF('/flash/quillmoor.swf', 'playfall', '0', '0', '10.3.0', false, {},
                   { wmode: 'transparent', allowScriptAccess: 'always' }, { id: 'quillPlayer' },
                   function() { flashObj = document.getElementById('quillPlayer'); });
