// The route map: draws geotrace's route, as the service's GeoJSON gives it,
// on land from Natural Earth with Leaflet. Every text that comes from the
// trace or the data is set as text (textContent), never as markup.
(function () {
  'use strict';

  var REASON = 'location impossible for its round trip';
  // A pin's disc is drawn this far above the point it stands for, so the
  // point itself stays visible; pins of one place stand side by side.
  var PIN_SIZE = 22;
  var PIN_RISE = 20;
  var PIN_STEP = 24;

  function el(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  function readJson(id) {
    var node = document.getElementById(id);
    if (!node) return null;
    var text = node.textContent.trim();
    return text ? JSON.parse(text) : null;
  }

  function showNotice(title, items) {
    var notice = document.getElementById('notice');
    notice.textContent = '';
    notice.appendChild(el('div', null, title));
    if (items && items.length) {
      var list = el('ul');
      items.forEach(function (item) { list.appendChild(el('li', null, item)); });
      notice.appendChild(list);
    }
    notice.hidden = false;
  }

  function clearNotice() {
    var notice = document.getElementById('notice');
    notice.textContent = '';
    notice.hidden = true;
  }

  function kmText(value) {
    return typeof value === 'number' ? Math.round(value).toLocaleString('en') + ' km' : '?';
  }

  // What a hop's tooltip and popup show: its whole line, then what the
  // service knows of its address.
  function details(p) {
    var box = el('div', 'hop-details');
    box.appendChild(el('div', 'line', p.line));
    var place = [p.country, p.city].filter(function (s) { return s; }).join(', ');
    var rows = [
      ['address', p.address],
      ['round trip', typeof p.rtt_ms === 'number' ? p.rtt_ms + ' ms' : ''],
      ['location', place],
      ['operator', p.isp],
      ['AS', p.asNumber]
    ];
    rows.forEach(function (row) {
      if (row[1]) box.appendChild(el('div', null, row[0] + ': ' + row[1]));
    });
    if (p.impossible) {
      box.appendChild(el('div', 'reason', p.impossible_reason || REASON));
      box.appendChild(el('div', 'bound',
        'distance ' + kmText(p.distance_km) + ' to hop ' + p.conflicts_with +
        ', bound ' + kmText(p.bound_km)));
    }
    return box;
  }

  // Hops within about 100 m of each other share a place.
  function placeKey(coordinates) {
    return coordinates[1].toFixed(3) + ',' + coordinates[0].toFixed(3);
  }

  function pinIcon(p, offset) {
    var pin = el('div', p.impossible ? 'hop-pin impossible' : 'hop-pin', p.ttl);
    pin.dataset.ttl = String(p.ttl);
    return L.divIcon({
      html: pin,
      className: 'hop-icon',
      iconSize: [PIN_SIZE, PIN_SIZE],
      iconAnchor: [PIN_SIZE / 2 - offset, PIN_SIZE / 2 + PIN_RISE]
    });
  }

  function stateText(p, located) {
    if (p.silent) return 'silent: not on the map';
    if (p.impossible) return REASON + ' (' + 'distance ' + kmText(p.distance_km) +
      ' to hop ' + p.conflicts_with + ', bound ' + kmText(p.bound_km) + ')';
    if (!located) return 'no coordinates: not on the map';
    return 'on the map';
  }

  function RouteMap(container) {
    this.map = L.map(container, {
      attributionControl: false,
      zoomSnap: 1,
      minZoom: 1,
      maxZoom: 12,
      worldCopyJump: false
    });
    this.map.setView([20, 0], 1);
    // The land lies beneath the route, whichever is drawn first.
    this.map.createPane('land').style.zIndex = 350;
    // One canvas: Natural Earth's land is some 10,000 points, which a
    // canvas draws faster than as as many SVG path elements.
    this.landRenderer = L.canvas({ pane: 'land', padding: 0.5 });
    this.route = L.layerGroup().addTo(this.map);
    var self = this;
    this.map.on('moveend resize', function () { self.showView(); });
  }

  // world-atlas keeps Natural Earth's rings on the sphere: a ring that
  // crosses the antimeridian jumps by 360 degrees of longitude, which a flat
  // map would draw as a line across the world. A ring that crosses it twice
  // (Fiji, Chukotka) is made continuous, and its part past the edge drawn
  // once more on the other side; one that crosses it once goes round a pole (Antarctica) and is
  // closed along the pole's edge of the map instead.
  function planarRings(ring) {
    var jumps = [];
    for (var k = 1; k < ring.length; k++) {
      if (Math.abs(ring[k][0] - ring[k - 1][0]) > 180) jumps.push(k);
    }
    if (!jumps.length) return [ring];
    if (jumps.length % 2 === 1) {
      var j = jumps[0];
      var open = ring.slice(j, ring.length - 1).concat(ring.slice(0, j));
      var pole = open.reduce(function (sum, c) { return sum + c[1]; }, 0) < 0 ? -90 : 90;
      var first = open[0];
      var last = open[open.length - 1];
      return [open.concat([[last[0], pole], [first[0], pole], first])];
    }
    var shift = 0;
    var continuous = [ring[0]];
    for (var i = 1; i < ring.length; i++) {
      var step = ring[i][0] + shift - continuous[i - 1][0];
      if (step > 180) shift -= 360;
      else if (step < -180) shift += 360;
      continuous.push([ring[i][0] + shift, ring[i][1]]);
    }
    // Most of the ring on the map's one world, the part past its edge
    // drawn again on the other side.
    var mean = continuous.reduce(function (sum, c) { return sum + c[0]; }, 0) / continuous.length;
    var home = mean > 180 ? -360 : mean < -180 ? 360 : 0;
    var placed = continuous.map(function (c) { return [c[0] + home, c[1]]; });
    var east = placed.some(function (c) { return c[0] > 180; });
    var other = placed.map(function (c) { return [c[0] + (east ? -360 : 360), c[1]]; });
    return [placed, other];
  }

  function planarLand(collection) {
    var polygons = [];
    collection.features.forEach(function (feature) {
      var g = feature.geometry;
      var parts = g.type === 'Polygon' ? [g.coordinates] : g.type === 'MultiPolygon' ? g.coordinates : [];
      parts.forEach(function (rings) {
        // Holes of Natural Earth's land at this scale lie far from the
        // antimeridian: they stay with the ring's first copy.
        planarRings(rings[0]).forEach(function (ring, copy) {
          polygons.push(copy === 0 ? [ring].concat(rings.slice(1)) : [ring]);
        });
      });
    });
    return { type: 'Feature', properties: {}, geometry: { type: 'MultiPolygon', coordinates: polygons } };
  }

  RouteMap.prototype.drawLand = function (topology) {
    var land = planarLand(topojson.feature(topology, topology.objects.land));
    L.geoJSON(land, {
      pane: 'land',
      renderer: this.landRenderer,
      interactive: false,
      style: { stroke: true, color: '#9c9583', weight: 0.6, fill: true, fillColor: '#f2efe6', fillOpacity: 1 }
    }).addTo(this.map);
  };

  RouteMap.prototype.drawRoute = function (collection) {
    var map = this.map;
    this.route.clearLayers();
    var features = (collection && collection.features) || [];
    var hops = features.filter(function (f) { return f.properties && typeof f.properties.ttl === 'number'; })
      .sort(function (a, b) { return a.properties.ttl - b.properties.ttl; });
    var pathFeature = features.filter(function (f) { return f.properties && f.properties.path; })[0];

    var list = document.getElementById('hops');
    list.textContent = '';
    var located = [];
    var places = {};
    hops.forEach(function (f) {
      var p = f.properties;
      var point = f.geometry && f.geometry.type === 'Point' ? f.geometry.coordinates : null;
      var item = el('li', p.silent ? 'silent' : (p.impossible ? 'impossible' : (point ? 'located' : 'unlocated')));
      item.dataset.ttl = String(p.ttl);
      item.appendChild(el('span', 'ttl', p.ttl));
      item.appendChild(el('span', 'line', p.line));
      item.appendChild(el('span', 'state', stateText(p, !!point)));
      if (point) {
        item.dataset.lat = String(point[1]);
        item.dataset.lon = String(point[0]);
        var key = placeKey(point);
        (places[key] = places[key] || []).push(f);
        located.push(f);
      }
      list.appendChild(item);
    });

    // The path first, so the points and pins lie above it; cut where it
    // crosses the antimeridian (a MultiLineString), so that no leg runs the
    // long way across the map.
    var geometry = pathFeature && pathFeature.geometry;
    var lines = geometry ? (geometry.type === 'MultiLineString' ? geometry.coordinates : [geometry.coordinates])
      : [located.map(function (f) { return f.geometry.coordinates; })];
    lines = lines.filter(function (line) { return line.length >= 2; });
    if (lines.length) {
      L.polyline(lines.map(function (line) { return line.map(function (c) { return [c[1], c[0]]; }); }),
        { color: '#b00020', weight: 2, opacity: 0.8, interactive: false }).addTo(this.route);
    }
    // In TTL order; the hops of one place stand side by side above it.
    var route = this.route;
    var placed = {};
    located.forEach(function (f) {
      var p = f.properties;
      var latLng = [f.geometry.coordinates[1], f.geometry.coordinates[0]];
      var key = placeKey(f.geometry.coordinates);
      var k = placed[key] = (placed[key] === undefined ? 0 : placed[key] + 1);
      if (k === 0) {
        L.circleMarker(latLng, { radius: 4, color: '#7a0016', weight: 1, fillColor: '#b00020', fillOpacity: 1,
          interactive: false }).addTo(route);
      }
      var offset = (k - (places[key].length - 1) / 2) * PIN_STEP;
      var marker = L.marker(latLng, { icon: pinIcon(p, offset), keyboard: true, title: '', riseOnHover: true });
      // Built when first shown.
      marker.bindTooltip(function () { return details(p); },
        { direction: 'top', offset: [offset, -PIN_RISE - PIN_SIZE / 2] });
      marker.bindPopup(function () { return details(p); }, { offset: [offset, -PIN_RISE] });
      marker.addTo(route);
    });

    if (located.length === 1) {
      var c = located[0].geometry.coordinates;
      map.setView([c[1], c[0]], 5, { animate: false });
    } else if (located.length > 1) {
      map.fitBounds(L.latLngBounds(located.map(function (f) {
        return [f.geometry.coordinates[1], f.geometry.coordinates[0]];
      })), { padding: [48, 48], maxZoom: 5, animate: false });
    } else {
      map.setView([20, 0], 1, { animate: false });
    }

    var unrecognized = (collection && collection.unrecognized_lines) || [];
    if (unrecognized.length) {
      showNotice('Lines that are not geotrace\'s, left out:', unrecognized);
    } else {
      clearNotice();
    }
    if (!located.length && hops.length) {
      showNotice('No hop of this trace has coordinates: the map is empty.', unrecognized);
    }
  };

  // What the page tells of what it shows: the view (kept up to date as it
  // moves or the window changes), for whoever checks the drawing against the
  // coordinates, and when the route was drawn.
  RouteMap.prototype.showView = function () {
    var container = this.map.getContainer();
    var center = this.map.getCenter();
    container.dataset.zoom = String(this.map.getZoom());
    container.dataset.centerLat = String(center.lat);
    container.dataset.centerLon = String(center.lng);
    var box = container.getBoundingClientRect();
    container.dataset.box = [box.left, box.top, box.width, box.height].map(Math.round).join(',');
  };

  RouteMap.prototype.markDrawn = function (what) {
    this.showView();
    var container = this.map.getContainer();
    container.dataset.drawnMs = String(Math.round(performance.now()));
    var navigation = performance.getEntriesByType('navigation')[0];
    if (navigation) container.dataset.firstByteMs = String(Math.round(navigation.responseStart));
    document.body.dataset.drawn = what;
  };

  function errorText(status, body) {
    try {
      var parsed = JSON.parse(body);
      if (parsed && parsed.error_message) return parsed.error_message;
    } catch (e) { /* not the service's JSON */ }
    return 'the service answered ' + status;
  }

  function start() {
    var routeMap = new RouteMap('map');
    // The land: inlined (a standalone file) or loaded as a script of the page.
    var embeddedLand = readJson('land-data') || window.geotraceLand;
    var land = embeddedLand ? Promise.resolve(embeddedLand)
      : fetch('/map/land.json').then(function (r) {
        if (!r.ok) throw new Error('no land: the service answered ' + r.status);
        return r.json();
      });
    var drawnLand = land.then(function (topology) { routeMap.drawLand(topology); })
      .catch(function (e) { showNotice('The land could not be drawn: ' + e.message); });
    var route = readJson('route-data');
    if (route) routeMap.drawRoute(route);
    drawnLand.then(function () { routeMap.markDrawn(route ? 'route' : 'empty'); });

    var form = document.getElementById('paste');
    if (!form) return;
    form.addEventListener('submit', function (event) {
      event.preventDefault();
      var text = form.elements.trace.value;
      fetch('/route.geojson', { method: 'POST', headers: { 'Content-Type': 'text/plain' }, body: text })
        .then(function (r) {
          return r.text().then(function (body) {
            if (!r.ok) throw new Error(errorText(r.status, body));
            return JSON.parse(body);
          });
        })
        .then(function (collection) {
          routeMap.drawRoute(collection);
          return drawnLand.then(function () { routeMap.markDrawn('route'); });
        })
        .catch(function (e) { showNotice('The trace could not be drawn: ' + e.message); });
    });
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', start);
  } else {
    start();
  }
})();
