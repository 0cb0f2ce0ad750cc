function elipse(s, count) {
  s = (s === undefined || s === null) ? '' : String(s);
  return s.length <= count ? s : s.substring(0, count).trim() + '...';
}
function setText(element, text) {
  if (element.text() !== text) {
    element.text(text);
  }
}
function listenerText(station) {
  var text = String(station.nodes);
  if (station.max_nodes) {
    text += '/' + station.max_nodes;
  }
  return text + ' (' + station.unique_nodes + ' unique)';
}
function playType(station) {
  var type = station.content_type || '';
  if (station.sub_type) {
    type += '; codecs="' + String(station.sub_type).toLowerCase() + '"';
  }
  return type;
}
function stationRow(station) {
  var row = $('<tr/>', { 'class': 'tableViewCol', id: 'internalStation' + station.id });
  var index = $('<td/>', { 'class': 'tableViewIndex', colspan: 2 });
  var play = $('<a/>', {
    href: '/sbin/tunein.pls?mnt=' + encodeURIComponent(station.mount),
    id: station.mount,
    type: playType(station)
  });
  play.append($('<img/>', {
    src: '/images/play.png', width: 20, height: 20, alt: 'Play',
    style: 'margin-left: 5px; margin-right: 5px; vertical-align: middle;'
  }));
  var details = $('<span/>', { 'class': 'stationDetails' });
  details.append($('<a/>', { 'class': 'streamName', href: '/view/' + station.id + '/' }));
  index.append(play, details);
  row.append(index, $('<td/>', { 'class': 'metaSong' }), $('<td/>', { 'class': 'genreBitrate' }),
             $('<td/>', { 'class': 'receiversCount', style: 'white-space: nowrap;' }));
  return row;
}
function plural(count, word) {
  return count + ' ' + word + (count == 1 ? '' : 's');
}
function loadStats() {
  $.ajax({ url: '/status.json?wfc=y', dataType: 'json', cache: false }).done(function(stats) {
    var active = stats.active_sources || 0;
    var sources = stats.sources || [];
    $('#activeSources').text(plural(active, 'active source'));
    $('#totalNodes').text(plural(stats.total_nodes || 0, 'listener'));
    var head = $('.tableView .tableViewHead').first();
    if (active > 0) {
      head.show();
      $('#tableViewNone').hide();
    } else {
      head.hide();
      $('#tableViewNone').show();
    }
    if (active > 0) {
      var reference = head;
      $.each(sources, function(index, station) {
        var row = $(document.getElementById('internalStation' + station.id));
        if (row.length == 0) {
          row = stationRow(station);
          reference.after(row);
          setText(row.find('.streamName'), elipse(station.name, 90));
          setText(row.find('.metaSong'), elipse(station.meta_song, 90));
          setText(row.find('.genreBitrate'), elipse(station.genre, 30));
          setText(row.find('.receiversCount'), listenerText(station));
          if (PLAYER_SHOWN && typeof loadPlayLinks == 'function') {
            loadPlayLinks();
          }
        } else {
          setText(row.find('.streamName'), elipse(station.name, 90));
          setText(row.find('.metaSong'), elipse(station.meta_song, 90));
          setText(row.find('.genreBitrate'), elipse(station.genre, 30));
          setText(row.find('.receiversCount'), listenerText(station));
        }
        reference = row;
      });
    }
    var counter = 0;
    $('.tableView tr.tableViewCol').each(function() {
      if (this.id == 'tableViewNone') {
        return;
      }
      if (active == 0 || counter >= active || counter >= sources.length ||
          this.id != 'internalStation' + sources[counter].id) {
        $(this).remove();
      } else {
        counter++;
      }
    });
    setTimeout(loadStats, 50);
  }).fail(function() {
    setTimeout(loadStats, 1000);
  });
}
$(document).ready(loadStats);
