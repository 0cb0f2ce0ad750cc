var flashObj = null;
var audioElement = null;
var currentType = '';
var playingMnt = '';
var currentPlayCtrl = null;
var flashPlayed = false;
function playerIcon(src, alt) {
  var image = document.createElement('img');
  image.src = src;
  image.alt = alt;
  image.setAttribute('style', 'margin-left: 5px; margin-right: 5px; vertical-align: middle;');
  return image;
}
function playIcon() { return playerIcon('/images/play.png', 'Play'); }
function stopIcon() { return playerIcon('/images/stop.png', ''); }
function setIcon(link, icon) {
  if (!link) {
    return;
  }
  while (link.firstChild) {
    link.removeChild(link.firstChild);
  }
  link.appendChild(icon);
}
function canPlayNative(type) {
  var probe = document.createElement('audio');
  return !!(probe.canPlayType && probe.canPlayType(type) != '');
}
function canPlayFlash(type) {
  return typeof swfobject != 'undefined' && swfobject.hasFlashPlayerVersion('10') &&
         (type == 'audio/mpeg' || type == 'audio/aacp');
}
function quillPlay(uri) {
  if (flashObj) {
    flashObj.jQuillPlay(uri);
    flashPlayed = true;
  }
}
function quillStop() {
  if (flashObj && flashPlayed) {
    flashObj.jQuillStop();
  }
}
// Lets go of the stream: the element keeps no address, so its request ends and none follows.
function releaseAudio() {
  if (audioElement) {
    audioElement.pause();
    audioElement.removeAttribute('src');
    audioElement.load();
  }
}
function startAudio() {
  var started = audioElement.play();
  // Replacing the address while it starts rejects the earlier start; nothing to report.
  if (started && started.catch) {
    started.catch(function() {});
  }
}
function play(mnt, type) {
  if (mnt == playingMnt) {
    stop();
    return;
  }
  if (currentPlayCtrl) {
    quillStop();
    releaseAudio();
    setIcon(currentPlayCtrl, playIcon());
  }
  currentPlayCtrl = document.getElementById(mnt);
  if (canPlayNative(type)) {
    playingMnt = mnt;
    currentType = type;
    if (!audioElement) {
      audioElement = document.createElement('audio');
      audioElement.src = mnt;
      document.body.appendChild(audioElement);
    } else {
      audioElement.src = mnt;
    }
    startAudio();
    setIcon(currentPlayCtrl, stopIcon());
  } else if (canPlayFlash(type)) {
    playingMnt = mnt;
    currentType = type;
    quillPlay('/' + encodeURIComponent(mnt.substring(1)));
    setIcon(currentPlayCtrl, stopIcon());
  }
}
function stop() {
  playingMnt = '';
  if (canPlayNative(currentType)) {
    releaseAudio();
    setIcon(currentPlayCtrl, playIcon());
  } else if (canPlayFlash(currentType)) {
    quillStop();
    setIcon(currentPlayCtrl, playIcon());
  }
}
function playClicked(event) {
  event.preventDefault();
  play(this.id, this.getAttribute('type'));
}
function loadPlayLinks() {
  var links = document.getElementsByTagName('a');
  for (var i = 0; i < links.length; i++) {
    var link = links[i];
    if (playingMnt != '' && link.id == playingMnt) {
      setIcon(link, stopIcon());
    }
    var type = link.getAttribute('type');
    if (type && (canPlayNative(type) || canPlayFlash(type))) {
      link.href = 'javascript:void(0)';
      link.onclick = playClicked;
    }
  }
}
