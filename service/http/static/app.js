// Live thermal view: receives frames over Server-Sent Events and draws them
// in a palette on a range, pixel by pixel or interpolated, with measurements,
// freeze, downloads and the service's alarms. Settings live in the URL and in
// localStorage, so a view can be shared and comes back.
(function () {
  'use strict';

  const colour = window.CalvendraColour;
  const palettes = window.CalvendraPalettes;
  const frameMath = window.CalvendraFrame;
  const W = frameMath.GRID_W;
  const H = frameMath.GRID_H;
  const PIXELS = frameMath.PIXELS;
  // The canvas follows the device pixels up to this size on its longer side.
  const MAX_CANVAS_SIDE = 960;
  // The smooth image is interpolated from the temperatures at the drawn size
  // up to this many pixels on its longer side (a sensor pixel is then 12
  // interpolated ones); a larger view scales that last step by the browser.
  const SMOOTH_MAX_SIDE = 400;
  const DRAG_THRESHOLD_PX = 6; // a press that moves less is a tap (spot), more a region
  const STORAGE_KEY = 'calvendra.view';

  const $ = (id) => document.getElementById(id);
  // Read-outs change many times a second: touching the page only when the
  // text differs saves the browser a style and layout pass each time.
  function setText(element, text) {
    if (element.textContent !== text) {
      element.textContent = text;
    }
  }
  const canvas = $('thermal');
  const context = canvas.getContext('2d');
  const overlay = $('overlay');
  const overlayContext = overlay.getContext('2d');
  const ui = {
    view: $('view'),
    min: $('min-caption'),
    max: $('max-caption'),
    hover: $('hover'),
    spot: $('spot'),
    region: $('region'),
    hottest: $('hottest'),
    coldest: $('coldest'),
    fps: $('fps'),
    ambient: $('ambient'),
    recording: $('recording'),
    state: $('state'),
    frozenBadge: $('frozen-badge'),
    rotate: $('rotate'),
    aspect: $('aspect'),
    freeze: $('freeze'),
    savePng: $('save-png'),
    saveCsv: $('save-csv'),
    clear: $('clear'),
    palette: $('palette'),
    steady: $('steady'),
    steadyField: $('steady-field'),
    manualFields: $('manual-fields'),
    low: $('low'),
    high: $('high'),
    markers: $('markers'),
    exact: $('exact'),
    barColours: $('bar-colours'),
    barLabels: $('bar-labels'),
    alarms: $('alarms'),
    share: $('share'),
  };

  // ---- Settings: defaults, then localStorage, then the URL ----

  const DEFAULTS = {
    palette: 'viewer',
    range: 'fixed',
    steady: true,
    low: 15,
    high: 40,
    display: 'raw',
    turns: 0,
    keepAspect: true,
    markers: true,
    exact: false, // the library's own temperatures rather than the service's cleaned picture
    spot: null, // {x, y} in portrait grid pixels, from the top left
    region: null, // {row0, row1, column0, column1}: sensor rows and columns, inclusive
  };
  const RANGES = ['fixed', 'auto', 'manual'];
  const DISPLAYS = ['raw', 'bilinear', 'bicubic'];

  function numbers(text, count) {
    const parts = String(text).split(',').map(Number);
    return parts.length === count && parts.every(Number.isFinite) ? parts : null;
  }

  const inside = (v, low, high) => v >= low && v <= high;

  // One codec for the URL and the stored copy: name -> [read(text, settings), write(settings)].
  const PARAMS = {
    palette: [(v, s) => (s.palette = v), (s) => s.palette],
    range: [(v, s) => RANGES.includes(v) && (s.range = v), (s) => s.range],
    steady: [(v, s) => (s.steady = v !== '0'), (s) => (s.steady ? '1' : '0')],
    low: [(v, s) => Number.isFinite(Number(v)) && v !== '' && (s.low = Number(v)), (s) => String(s.low)],
    high: [(v, s) => Number.isFinite(Number(v)) && v !== '' && (s.high = Number(v)), (s) => String(s.high)],
    display: [(v, s) => DISPLAYS.includes(v) && (s.display = v), (s) => s.display],
    turn: [(v, s) => /^[0-3]$/.test(v) && (s.turns = Number(v)), (s) => String(s.turns)],
    fill: [(v, s) => (s.keepAspect = v !== '1'), (s) => (s.keepAspect ? '0' : '1')],
    markers: [(v, s) => (s.markers = v !== '0'), (s) => (s.markers ? '1' : '0')],
    exact: [(v, s) => (s.exact = v === '1'), (s) => (s.exact ? '1' : '0')],
    spot: [
      (v, s) => {
        const p = numbers(v, 2);
        s.spot = p && inside(p[0], 0, W) && inside(p[1], 0, H) ? { x: p[0], y: p[1] } : null;
      },
      (s) => s.spot && `${s.spot.x.toFixed(2)},${s.spot.y.toFixed(2)}`,
    ],
    region: [
      (v, s) => {
        const p = numbers(v, 4);
        const ok =
          p &&
          p.every(Number.isInteger) &&
          inside(p[0], 0, p[1]) &&
          p[1] < frameMath.SENSOR_ROWS &&
          inside(p[2], 0, p[3]) &&
          p[3] < frameMath.SENSOR_COLUMNS;
        s.region = ok ? { row0: p[0], row1: p[1], column0: p[2], column1: p[3] } : null;
      },
      (s) => s.region && `${s.region.row0},${s.region.row1},${s.region.column0},${s.region.column1}`,
    ],
  };

  function readParams(text, settings) {
    const params = new URLSearchParams(text);
    for (const [name, [read]] of Object.entries(PARAMS)) {
      if (params.has(name)) {
        read(params.get(name), settings);
      }
    }
    if (!(settings.high > settings.low)) {
      settings.low = DEFAULTS.low;
      settings.high = DEFAULTS.high;
    }
  }

  // Only what differs from the defaults, so a shared link stays short.
  function writeParams(settings) {
    const params = new URLSearchParams();
    for (const [name, [, write]] of Object.entries(PARAMS)) {
      const value = write(settings);
      if (value !== null && value !== write(DEFAULTS)) {
        params.set(name, value);
      }
    }
    return params.toString();
  }

  function loadSettings() {
    const settings = { ...DEFAULTS };
    try {
      readParams(localStorage.getItem(STORAGE_KEY) || '', settings);
    } catch (e) {
      // Storage may be off (private mode); the URL still works.
    }
    readParams(location.search, settings);
    return settings;
  }

  const settings = loadSettings();

  function saveSettings() {
    const query = writeParams(settings);
    try {
      localStorage.setItem(STORAGE_KEY, query);
    } catch (e) {
      // Not kept, but the URL carries it.
    }
    const url = location.pathname + (query ? `?${query}` : '');
    history.replaceState(null, '', url);
    ui.share.href = url;
  }

  // ---- Palettes ----

  let paletteList = palettes.makePalettes({
    default: 'viewer',
    palettes: [{ name: 'viewer', label: 'Viewer', function: 'viewer false colour' }],
  });
  const tables = new Map(); // palette name -> RGBA words for the smooth display
  const littleEndian = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;

  function currentPalette() {
    return paletteList.find((p) => p.name === settings.palette) || paletteList.find((p) => p.isDefault);
  }

  function colourTable(palette) {
    if (!tables.has(palette.name)) {
      let words = palettes.colourTable(palette);
      if (!littleEndian) {
        words = words.map((w) => ((w & 0xff) << 24) | ((w & 0xff00) << 8) | ((w >>> 8) & 0xff00) | 0xff);
      }
      tables.set(palette.name, words);
    }
    return tables.get(palette.name);
  }

  function fillPaletteChoice() {
    ui.palette.replaceChildren(
      ...paletteList.map((p) => {
        const option = document.createElement('option');
        option.value = p.name;
        option.textContent = p.label;
        return option;
      }),
    );
    ui.palette.value = currentPalette().name;
  }

  fetch('/palettes.json')
    .then((answer) => (answer.ok ? answer.json() : Promise.reject(new Error(answer.status))))
    .then((definition) => {
      paletteList = palettes.makePalettes(definition);
      tables.clear();
      settings.palette = currentPalette().name; // an unknown name in the address falls back
      saveSettings();
      fillPaletteChoice();
      stats.palettesLoaded = true;
      barPalette = '';
      requestDraw();
    })
    .catch(() => {
      stats.palettesLoaded = false; // the viewer's own colours still work
    });

  // ---- Frames ----

  // Read by the browser tests; also handy from the console.
  const stats = {
    received: 0,
    skipped: 0,
    lastSeq: 0,
    fps: 0,
    rotation: settings.turns * 90,
    keepAspect: settings.keepAspect,
    shownSeq: 0,
    drawn: 0,
    frozen: false,
    palettesLoaded: null,
    frameMs: 0, // main-thread time of the frames so far: decoding and drawing
  };
  window.calvendraStats = stats;

  const wire = new Uint8Array(PIXELS * 4);
  const wireView = new DataView(wire.buffer);
  const incoming = new Float32Array(PIXELS);
  let incomingSeq = 0;
  let incomingSubpage = 0;
  let incomingAmbient = null;
  let fresh = false;
  const shown = new Float32Array(PIXELS); // the frame on the screen (held when frozen)
  let shownSeq = 0;
  let shownSubpage = 0;
  let shownAmbient = null;
  let shownCleaned = true;
  let shownAt = null; // wall-clock time of the shown frame
  let haveFrame = false;
  let frozen = false;
  const grid = new Float32Array(PIXELS); // shown, in portrait order
  let extremes = null;
  const autoRange = new frameMath.AutoRange();

  function decodeInto(base64, out) {
    const text = atob(base64);
    if (text.length !== wire.length) {
      return false;
    }
    for (let n = 0; n < text.length; n++) {
      wire[n] = text.charCodeAt(n);
    }
    for (let n = 0; n < PIXELS; n++) {
      out[n] = wireView.getFloat32(n * 4, true);
    }
    return true;
  }

  function takeFrame() {
    shown.set(incoming);
    shownSeq = incomingSeq;
    shownSubpage = incomingSubpage;
    shownAmbient = incomingAmbient;
    shownCleaned = !streamExact;
    shownAt = new Date();
    haveFrame = true;
    frameMath.toPortrait(shown, grid);
    extremes = frameMath.frameStats(shown);
    if (settings.range === 'auto') {
      autoRange.update(extremes.min, extremes.max, performance.now(), settings.steady);
    }
    stats.shownSeq = shownSeq;
  }

  // {low, span} as single-precision values, as the colour rules take them.
  function currentRange() {
    if (settings.range === 'manual') {
      const low = Math.fround(settings.low);
      return { low, span: Math.fround(Math.fround(settings.high) - low) };
    }
    if (settings.range === 'auto') {
      const range = autoRange.range();
      if (range) {
        return range;
      }
    }
    return { low: Math.fround(colour.V_MIN), span: Math.fround(colour.V_RANGE) };
  }

  // ---- Geometry: portrait grid <-> canvas ----

  // The unturned image's size on the canvas, centred.
  function placement() {
    const sideways = settings.turns % 2 === 1;
    const turnedW = sideways ? H : W;
    const turnedH = sideways ? W : H;
    let w = canvas.width;
    let h = canvas.height;
    if (settings.keepAspect) {
      const scale = Math.min(canvas.width / turnedW, canvas.height / turnedH);
      w = turnedW * scale;
      h = turnedH * scale;
    }
    return { drawW: sideways ? h : w, drawH: sideways ? w : h };
  }

  function gridToCanvas(gx, gy) {
    const { drawW, drawH } = placement();
    let dx = (gx / W) * drawW - drawW / 2;
    let dy = (gy / H) * drawH - drawH / 2;
    for (let k = 0; k < settings.turns; k++) {
      [dx, dy] = [-dy, dx]; // one clockwise quarter turn
    }
    return { x: canvas.width / 2 + dx, y: canvas.height / 2 + dy };
  }

  // Grid coordinates of a canvas point, or null outside the image.
  function canvasToGrid(x, y) {
    const { drawW, drawH } = placement();
    let dx = x - canvas.width / 2;
    let dy = y - canvas.height / 2;
    for (let k = 0; k < settings.turns; k++) {
      [dx, dy] = [dy, -dx]; // undo one clockwise quarter turn
    }
    const gx = ((dx + drawW / 2) / drawW) * W;
    const gy = ((dy + drawH / 2) / drawH) * H;
    return gx >= 0 && gx < W && gy >= 0 && gy < H ? { x: gx, y: gy } : null;
  }

  function sensorPixelOfGrid(gx, gy) {
    return frameMath.sensorPixelAt(Math.floor(gx), Math.floor(gy));
  }

  function gridCentreOfPixel(n) {
    return { x: W - 1 - (n >> 5) + 0.5, y: (n & 31) + 0.5 };
  }

  // The canvas backing store follows the element's size in device pixels.
  function fitCanvas() {
    const box = canvas.getBoundingClientRect();
    if (box.width < 1 || box.height < 1) {
      return;
    }
    cssWidth = box.width;
    let scale = window.devicePixelRatio || 1;
    scale = Math.min(scale, MAX_CANVAS_SIDE / Math.max(box.width, box.height));
    const width = Math.max(1, Math.round(box.width * scale));
    const height = Math.max(1, Math.round(box.height * scale));
    if (width !== canvas.width || height !== canvas.height) {
      canvas.width = overlay.width = width;
      canvas.height = overlay.height = height;
      requestDraw();
    }
  }

  // ---- Drawing ----

  const rawCanvas = document.createElement('canvas');
  rawCanvas.width = W;
  rawCanvas.height = H;
  const rawContext = rawCanvas.getContext('2d');
  const rawImage = rawContext.createImageData(W, H);

  const smooth = { canvas: document.createElement('canvas'), key: '' };
  smooth.context = smooth.canvas.getContext('2d');

  function paintRaw(palette, range) {
    const rgba = rawImage.data;
    for (let n = 0; n < PIXELS; n++) {
      palette.colourOf(palettes.position(grid[n], range.low, range.span), rgba, n * 4);
      rgba[n * 4 + 3] = 255;
    }
    rawContext.putImageData(rawImage, 0, 0);
    return rawCanvas;
  }

  function paintSmooth(palette, range) {
    const { drawW, drawH } = placement();
    const fit = Math.min(1, SMOOTH_MAX_SIDE / Math.max(drawW, drawH));
    const width = Math.max(1, Math.round(drawW * fit));
    const height = Math.max(1, Math.round(drawH * fit));
    const key = `${settings.display} ${width} ${height}`;
    if (smooth.key !== key) {
      smooth.key = key;
      smooth.resampler = new frameMath.Resampler(settings.display, W, H, width, height);
      smooth.values = new Float32Array(width * height);
      smooth.canvas.width = width;
      smooth.canvas.height = height;
      smooth.image = smooth.context.createImageData(width, height);
      smooth.words = new Uint32Array(smooth.image.data.buffer);
    }
    smooth.resampler.run(grid, smooth.values);
    const table = colourTable(palette);
    const top = palettes.TABLE_SIZE - 1;
    const { low, span } = range;
    const values = smooth.values;
    const words = smooth.words;
    const flat = span === 0;
    const perDegree = flat ? 0 : top / span;
    for (let n = 0; n < values.length; n++) {
      const v = values[n];
      let index;
      if (flat) {
        index = v > low ? top : 0;
      } else {
        index = (v - low) * perDegree + 0.5;
        index = index >= top ? top : index > 0 ? index | 0 : 0; // NaN fails both: bottom
      }
      words[n] = table[index];
    }
    smooth.context.putImageData(smooth.image, 0, 0);
    return smooth.canvas;
  }

  function drawPicture() {
    const { drawW, drawH } = placement();
    context.setTransform(1, 0, 0, 1, 0, 0);
    const sideways = settings.turns % 2 === 1;
    const covered = (sideways ? drawH : drawW) >= canvas.width && (sideways ? drawW : drawH) >= canvas.height;
    if (!covered || !haveFrame) {
      context.fillStyle = '#000';
      context.fillRect(0, 0, canvas.width, canvas.height);
    }
    if (!haveFrame) {
      return;
    }
    const palette = currentPalette();
    const range = currentRange();
    const source = settings.display === 'raw' ? paintRaw(palette, range) : paintSmooth(palette, range);
    context.imageSmoothingEnabled = settings.display !== 'raw';
    context.imageSmoothingQuality = 'low';
    context.translate(canvas.width / 2, canvas.height / 2);
    context.rotate((settings.turns * Math.PI) / 2);
    context.drawImage(source, -drawW / 2, -drawH / 2, drawW, drawH);
    context.setTransform(1, 0, 0, 1, 0, 0);
  }

  // The temperature shown at a grid point: the pixel's own, or interpolated.
  function shownValueAt(point) {
    return frameMath.valueAt(grid, point.x, point.y, settings.display);
  }

  const degrees = (t, digits = 2) => (Number.isFinite(t) ? `${t.toFixed(digits)} °C` : 'no reading');
  const pixelName = (n) => `row ${n >> 5}, column ${n & 31}`;

  // Overlay drawing in canvas pixels; sizes follow the device pixel ratio.
  let cssWidth = 0; // the canvas's width on the page, kept by fitCanvas
  function overlayScale() {
    return cssWidth > 0 ? canvas.width / cssWidth : 1;
  }

  // A value label at the first of the places offered (place(width, height)
  // gives [{left, top}], best first) that stays inside the picture and clear
  // of the Min/Max captions along its bottom; else the first, pushed inside.
  function label(ctx, text, scale, place) {
    ctx.font = `600 ${Math.round(12 * scale)}px "DejaVu Sans", system-ui, sans-serif`;
    const pad = 3 * scale;
    const width = ctx.measureText(text).width + 2 * pad;
    const height = 16 * scale;
    const bottom = overlay.height - 26 * scale;
    const places = place(width, height);
    const fits = (p) => p.left >= 0 && p.left + width <= overlay.width && p.top >= 0 && p.top + height <= bottom;
    let at = places.find(fits);
    if (!at) {
      at = {
        left: Math.min(Math.max(0, places[0].left), overlay.width - width),
        top: Math.min(Math.max(0, places[0].top), bottom - height),
      };
    }
    ctx.fillStyle = 'rgba(0, 0, 0, 0.72)';
    ctx.fillRect(at.left, at.top, width, height);
    ctx.fillStyle = '#fff';
    ctx.textBaseline = 'middle';
    ctx.fillText(text, at.left + pad, at.top + height / 2);
  }

  // Places beside a point: to its right, then left; above first or below first.
  function besidePoint(x, y, scale, towards) {
    const gap = 8 * scale;
    return (width, height) => {
      const rows = [y - gap - height, y + gap];
      if (towards === 'below') {
        rows.reverse();
      }
      return rows.flatMap((top) => [{ left: x + gap, top }, { left: x - gap - width, top }]);
    };
  }

  function marker(ctx, n, symbol, fill, scale, towards) {
    const at = gridToCanvas(gridCentreOfPixel(n).x, gridCentreOfPixel(n).y);
    const r = 6 * scale;
    ctx.beginPath();
    if (symbol === 'up') {
      ctx.moveTo(at.x, at.y - r);
      ctx.lineTo(at.x + r, at.y + r * 0.8);
      ctx.lineTo(at.x - r, at.y + r * 0.8);
    } else {
      ctx.moveTo(at.x, at.y + r);
      ctx.lineTo(at.x + r, at.y - r * 0.8);
      ctx.lineTo(at.x - r, at.y - r * 0.8);
    }
    ctx.closePath();
    ctx.fillStyle = fill;
    ctx.fill();
    ctx.lineWidth = 1.5 * scale;
    ctx.strokeStyle = '#000';
    ctx.stroke();
    label(ctx, `${shown[n].toFixed(1)}°`, scale, besidePoint(at.x, at.y, scale, towards));
  }

  function regionBox(region) {
    const a = gridToCanvas(W - 1 - region.row1, region.column0);
    const b = gridToCanvas(W - region.row0, region.column1 + 1);
    return {
      x: Math.min(a.x, b.x),
      y: Math.min(a.y, b.y),
      w: Math.abs(a.x - b.x),
      h: Math.abs(a.y - b.y),
    };
  }

  // A flat scene has no hottest or coldest place worth a mark.
  function markersShown() {
    return settings.markers && extremes && extremes.count > 0 && extremes.max - extremes.min >= 0.1;
  }

  // What the marks show, as text: the overlay is drawn again only when it
  // changes, which on a steady scene is seldom.
  function marksKey() {
    const region = drag.region || settings.region;
    const parts = [overlay.width, overlay.height, settings.turns, settings.keepAspect, haveFrame];
    if (region) {
      const s = frameMath.regionStats(shown, region.row0, region.row1, region.column0, region.column1);
      parts.push(region.row0, region.row1, region.column0, region.column1, s.max.toFixed(1), s.mean.toFixed(1), s.min.toFixed(1));
    }
    if (markersShown()) {
      parts.push(extremes.maxPixel, extremes.max.toFixed(1), extremes.minPixel, extremes.min.toFixed(1));
    }
    if (settings.spot) {
      parts.push(settings.spot.x, settings.spot.y, shownValueAt(settings.spot).toFixed(1));
    }
    return parts.join(' ');
  }

  let drawnMarks = '';
  function drawOverlay() {
    const key = marksKey();
    if (key === drawnMarks) {
      return;
    }
    drawnMarks = key;
    overlayContext.setTransform(1, 0, 0, 1, 0, 0);
    overlayContext.clearRect(0, 0, overlay.width, overlay.height);
    paintMarks(overlayContext);
  }

  // The region, the hottest and coldest markers and the spot, in canvas pixels.
  function paintMarks(ctx) {
    if (!haveFrame) {
      return;
    }
    const scale = overlayScale();
    const region = drag.region || settings.region;
    if (region) {
      const box = regionBox(region);
      ctx.lineWidth = 2 * scale;
      ctx.strokeStyle = '#000';
      ctx.strokeRect(box.x, box.y, box.w, box.h);
      ctx.setLineDash([5 * scale, 4 * scale]);
      ctx.strokeStyle = '#fff';
      ctx.strokeRect(box.x, box.y, box.w, box.h);
      ctx.setLineDash([]);
      const s = frameMath.regionStats(shown, region.row0, region.row1, region.column0, region.column1);
      if (s.count) {
        const text = `▲${s.max.toFixed(1)} ⌀${s.mean.toFixed(1)} ▼${s.min.toFixed(1)}`;
        // Above the box, left or right aligned; else below it; else inside its top.
        const gap = 3 * scale;
        label(ctx, text, scale, (width, height) => [
          { left: box.x, top: box.y - gap - height },
          { left: box.x + box.w - width, top: box.y - gap - height },
          { left: box.x, top: box.y + box.h + gap },
          { left: box.x + box.w - width, top: box.y + box.h + gap },
          { left: box.x + gap, top: box.y + gap },
        ]);
      }
    }
    if (markersShown()) {
      marker(ctx, extremes.maxPixel, 'up', '#ff3b30', scale, 'above');
      marker(ctx, extremes.minPixel, 'down', '#2f8cff', scale, 'below');
    }
    if (settings.spot) {
      const at = gridToCanvas(settings.spot.x, settings.spot.y);
      const r = 9 * scale;
      for (const [width, style] of [[4 * scale, '#000'], [1.8 * scale, '#fff']]) {
        ctx.lineWidth = width;
        ctx.strokeStyle = style;
        ctx.beginPath();
        ctx.moveTo(at.x - r, at.y);
        ctx.lineTo(at.x - r / 3, at.y);
        ctx.moveTo(at.x + r / 3, at.y);
        ctx.lineTo(at.x + r, at.y);
        ctx.moveTo(at.x, at.y - r);
        ctx.lineTo(at.x, at.y - r / 3);
        ctx.moveTo(at.x, at.y + r / 3);
        ctx.lineTo(at.x, at.y + r);
        ctx.stroke();
      }
      label(ctx, `${shownValueAt(settings.spot).toFixed(1)}°`, scale, besidePoint(at.x, at.y, scale, 'above'));
    }
  }

  let latestAmbient = null; // the sensor's own temperature, from the newest frame
  function showReadings() {
    if (!haveFrame) {
      return;
    }
    setText(ui.ambient, latestAmbient === null ? 'no reading' : `${latestAmbient.toFixed(2)} °C inside`);
    const { min, max } = colour.minMax(shown);
    setText(ui.min, `Min:${min}°C`);
    setText(ui.max, `Max:${max}°C`);
    if (extremes && extremes.count) {
      setText(ui.hottest, `${degrees(extremes.max)} (${pixelName(extremes.maxPixel)})`);
      setText(ui.coldest, `${degrees(extremes.min)} (${pixelName(extremes.minPixel)})`);
    } else {
      setText(ui.hottest, setText(ui.coldest, 'no reading'));
    }
    if (settings.spot) {
      const n = sensorPixelOfGrid(settings.spot.x, settings.spot.y);
      setText(ui.spot, `${degrees(shownValueAt(settings.spot))} (${pixelName(n)})`);
    } else {
      setText(ui.spot, 'tap or click the picture');
    }
    const region = drag.region || settings.region;
    if (region) {
      const s = frameMath.regionStats(shown, region.row0, region.row1, region.column0, region.column1);
      const where = `rows ${region.row0}–${region.row1}, columns ${region.column0}–${region.column1}`;
      setText(ui.region, s.count
        ? `min ${s.min.toFixed(2)} · max ${s.max.toFixed(2)} · mean ${s.mean.toFixed(2)} °C (${where})`
        : `no reading (${where})`);
    } else {
      setText(ui.region, 'drag over the picture');
    }
    showHover();
  }

  // ---- Colour bar ----

  let barKey = '';
  let barPalette = '';
  const TICK_STEPS = [0.1, 0.2, 0.5, 1, 2, 5, 10, 20, 50, 100, 200, 500];

  function drawBar() {
    const palette = currentPalette();
    if (palette.name !== barPalette) {
      barPalette = palette.name;
      paintBarColours(ui.barColours, palette);
    }
    // Redone only when a label's text or place (to a tenth of a percent)
    // changes: a steady automatic range moves them seldom.
    const ticks = barTicks(currentRange()).map((tick) => ({ ...tick, top: `${((1 - tick.at) * 100).toFixed(1)}%` }));
    const key = ticks.map((tick) => `${tick.text}@${tick.top}`).join(' ');
    if (key === barKey) {
      return;
    }
    barKey = key;
    ui.barLabels.replaceChildren(
      ...ticks.map(({ value, top, text, end }) => {
        const span = document.createElement('span');
        span.textContent = text;
        span.style.top = top;
        span.dataset.value = String(value);
        span.classList.toggle('end', end);
        return span;
      }),
    );
  }


  // The palette from the bottom (low) to the top (high) of a 1-pixel-wide canvas.
  function paintBarColours(target, palette) {
    const ctx = target.getContext('2d');
    const image = ctx.createImageData(1, target.height);
    const rgb = [0, 0, 0];
    for (let y = 0; y < target.height; y++) {
      palette.colourOf(1 - y / (target.height - 1), rgb, 0);
      image.data.set([rgb[0], rgb[1], rgb[2], 255], y * 4);
    }
    ctx.putImageData(image, 0, 0);
  }

  // The range's two ends, and round values between them (about five, none
  // crowding an end), with their positions from the bottom.
  function barTicks(range) {
    const high = range.low + range.span;
    const end = (value, at) => ({ value, at, text: `${value.toFixed(1)}°`, end: true });
    if (!(range.span > 0)) {
      return [end(range.low, 0.5)];
    }
    const step = TICK_STEPS.find((s) => range.span / s <= 5) || TICK_STEPS[TICK_STEPS.length - 1];
    const digits = step < 1 ? 1 : 0;
    const ticks = [end(range.low, 0)];
    for (let k = Math.ceil(range.low / step); k * step <= high; k++) {
      const at = (k * step - range.low) / range.span;
      if (at > 0.08 && at < 0.92) {
        ticks.push({ value: k * step, at, text: `${(k * step).toFixed(digits)}°`, end: false });
      }
    }
    ticks.push(end(high, 1));
    return ticks;
  }

  // ---- The frame loop: at most one drawing per display refresh ----

  let drawPending = false;
  function requestDraw() {
    if (!drawPending) {
      drawPending = true;
      requestAnimationFrame(draw);
    }
  }

  function draw() {
    const started = performance.now();
    drawPending = false;
    if (fresh && !frozen) {
      takeFrame();
    }
    fresh = false;
    drawPicture();
    drawOverlay();
    drawBar();
    showReadings();
    stats.drawn++;
    stats.frameMs += performance.now() - started;
  }

  // ---- Pointer: hover read-out, tap for the spot, drag for the region ----

  let pointer = null; // last hover position in canvas pixels
  const drag = { start: null, id: null, moved: false, region: null };

  function canvasPoint(event) {
    const box = canvas.getBoundingClientRect();
    return {
      x: ((event.clientX - box.left) * canvas.width) / box.width,
      y: ((event.clientY - box.top) * canvas.height) / box.height,
      cssX: event.clientX,
      cssY: event.clientY,
    };
  }

  function showHover() {
    const point = pointer && canvasToGrid(pointer.x, pointer.y);
    if (!point || !haveFrame) {
      setText(ui.hover, '–');
      return;
    }
    const n = sensorPixelOfGrid(point.x, point.y);
    setText(ui.hover, `${degrees(shownValueAt(point))} (${pixelName(n)})`);
  }

  // The sensor pixels a dragged rectangle touches, between two grid points.
  function regionBetween(a, b) {
    const clampTo = (v, size) => Math.min(size - 1, Math.max(0, Math.floor(v)));
    const gx0 = clampTo(Math.min(a.x, b.x), W);
    const gx1 = clampTo(Math.max(a.x, b.x), W);
    const gy0 = clampTo(Math.min(a.y, b.y), H);
    const gy1 = clampTo(Math.max(a.y, b.y), H);
    return { row0: W - 1 - gx1, row1: W - 1 - gx0, column0: gy0, column1: gy1 };
  }

  function gridClamped(point) {
    const { drawW, drawH } = placement();
    let dx = point.x - canvas.width / 2;
    let dy = point.y - canvas.height / 2;
    for (let k = 0; k < settings.turns; k++) {
      [dx, dy] = [dy, -dx];
    }
    return { x: ((dx + drawW / 2) / drawW) * W, y: ((dy + drawH / 2) / drawH) * H };
  }

  ui.view.addEventListener('pointerdown', (event) => {
    if (drag.id !== null || (event.pointerType === 'mouse' && event.button !== 0)) {
      return;
    }
    const point = canvasPoint(event);
    if (!canvasToGrid(point.x, point.y)) {
      return;
    }
    drag.start = point;
    drag.id = event.pointerId;
    drag.moved = false;
    drag.region = null;
    ui.view.setPointerCapture(event.pointerId);
    event.preventDefault();
  });

  ui.view.addEventListener('pointermove', (event) => {
    const point = canvasPoint(event);
    if (event.pointerType === 'mouse') {
      pointer = point;
    }
    if (drag.id === event.pointerId) {
      const far = Math.hypot(point.cssX - drag.start.cssX, point.cssY - drag.start.cssY);
      drag.moved = drag.moved || far >= DRAG_THRESHOLD_PX;
      if (drag.moved) {
        drag.region = regionBetween(gridClamped(drag.start), gridClamped(point));
        requestDraw();
      }
    }
    showHover();
  });

  function endDrag(event, cancelled) {
    if (drag.id !== event.pointerId) {
      return;
    }
    drag.id = null;
    if (!cancelled) {
      if (drag.moved) {
        settings.region = drag.region;
      } else {
        const at = canvasToGrid(drag.start.x, drag.start.y);
        if (at) {
          settings.spot = { x: at.x, y: at.y };
        }
      }
      saveSettings();
    }
    drag.region = null;
    requestDraw();
  }

  ui.view.addEventListener('pointerup', (event) => endDrag(event, false));
  ui.view.addEventListener('pointercancel', (event) => endDrag(event, true));
  ui.view.addEventListener('pointerleave', (event) => {
    if (event.pointerType === 'mouse') {
      pointer = null;
      showHover();
    }
  });

  // ---- Controls ----

  function showControls() {
    ui.palette.value = currentPalette().name;
    for (const input of document.querySelectorAll('input[name="range"]')) {
      input.checked = input.value === settings.range;
    }
    for (const input of document.querySelectorAll('input[name="display"]')) {
      input.checked = input.value === settings.display;
    }
    ui.steady.checked = settings.steady;
    ui.steadyField.hidden = settings.range !== 'auto';
    ui.manualFields.hidden = settings.range !== 'manual';
    ui.low.value = String(settings.low);
    ui.high.value = String(settings.high);
    ui.markers.checked = settings.markers;
    ui.exact.checked = settings.exact;
    ui.aspect.setAttribute('aria-pressed', String(settings.keepAspect));
    ui.aspect.textContent = settings.keepAspect ? 'Keep aspect' : 'Fill';
    ui.freeze.setAttribute('aria-pressed', String(frozen));
    ui.freeze.textContent = frozen ? 'Resume' : 'Freeze';
    ui.frozenBadge.hidden = !frozen;
    ui.view.classList.toggle('smooth', settings.display !== 'raw');
    stats.rotation = settings.turns * 90;
    stats.keepAspect = settings.keepAspect;
    stats.frozen = frozen;
  }

  function changed() {
    showControls();
    saveSettings();
    requestDraw();
  }

  function rotate() {
    settings.turns = (settings.turns + 1) % 4;
    changed();
  }

  function toggleAspect() {
    settings.keepAspect = !settings.keepAspect;
    changed();
  }

  function toggleFreeze() {
    frozen = !frozen;
    if (!frozen && settings.range === 'auto') {
      autoRange.reset(); // the scene may have moved on while held
    }
    changed();
  }

  ui.rotate.addEventListener('click', rotate);
  ui.aspect.addEventListener('click', toggleAspect);
  ui.freeze.addEventListener('click', toggleFreeze);
  ui.clear.addEventListener('click', () => {
    settings.spot = null;
    settings.region = null;
    changed();
  });
  ui.palette.addEventListener('change', () => {
    settings.palette = ui.palette.value;
    changed();
  });
  for (const input of document.querySelectorAll('input[name="range"]')) {
    input.addEventListener('change', () => {
      settings.range = input.value;
      autoRange.reset();
      if (settings.range === 'auto' && extremes) {
        autoRange.update(extremes.min, extremes.max, performance.now(), false);
      }
      changed();
    });
  }
  for (const input of document.querySelectorAll('input[name="display"]')) {
    input.addEventListener('change', () => {
      settings.display = input.value;
      changed();
    });
  }
  ui.steady.addEventListener('change', () => {
    settings.steady = ui.steady.checked;
    changed();
  });
  ui.markers.addEventListener('change', () => {
    settings.markers = ui.markers.checked;
    changed();
  });
  ui.exact.addEventListener('change', () => {
    settings.exact = ui.exact.checked;
    changed();
    connect(); // the other stream
  });
  function takeLimits() {
    const low = ui.low.valueAsNumber;
    const high = ui.high.valueAsNumber;
    const ok = Number.isFinite(low) && Number.isFinite(high) && high > low;
    ui.low.setAttribute('aria-invalid', String(!ok));
    ui.high.setAttribute('aria-invalid', String(!ok));
    if (ok) {
      settings.low = low;
      settings.high = high;
      saveSettings();
      requestDraw();
    }
  }
  ui.low.addEventListener('input', takeLimits);
  ui.high.addEventListener('input', takeLimits);

  // The display's keys work wherever the focus is, except while typing a
  // number: r turns, space toggles the aspect, f freezes.
  document.addEventListener('keydown', (event) => {
    if (event.ctrlKey || event.altKey || event.metaKey || event.target.matches('input, select')) {
      return;
    }
    if (event.key === 'r') {
      rotate();
    } else if (event.key === 'f') {
      toggleFreeze();
    } else if (event.key === ' ') {
      event.preventDefault();
      toggleAspect(); // held keys repeat, as on the display
    }
  });
  document.addEventListener('keyup', (event) => {
    if (event.key === ' ' && !event.target.matches('input, select')) {
      event.preventDefault();
    }
  });

  // ---- Downloads ----

  function fileStamp() {
    const at = shownAt || new Date();
    const pad = (v) => String(v).padStart(2, '0');
    return (
      `${at.getFullYear()}${pad(at.getMonth() + 1)}${pad(at.getDate())}-` +
      `${pad(at.getHours())}${pad(at.getMinutes())}${pad(at.getSeconds())}`
    );
  }

  function download(blob, name) {
    const link = document.createElement('a');
    link.href = URL.createObjectURL(blob);
    link.download = name;
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(link.href), 10000);
  }

  // The view as on the screen (picture and marks) with the colour bar and
  // its labels on the right.
  function viewPicture() {
    const scale = overlayScale();
    const barWidth = Math.round(64 * scale);
    const out = document.createElement('canvas');
    out.width = canvas.width + barWidth;
    out.height = canvas.height;
    const ctx = out.getContext('2d');
    ctx.fillStyle = '#15171a';
    ctx.fillRect(0, 0, out.width, out.height);
    ctx.drawImage(canvas, 0, 0);
    paintMarks(ctx);
    const margin = Math.round(10 * scale);
    const strip = { x: canvas.width + margin, y: margin, w: Math.round(14 * scale), h: out.height - 2 * margin };
    ctx.imageSmoothingEnabled = true;
    ctx.drawImage(ui.barColours, strip.x, strip.y, strip.w, strip.h);
    ctx.fillStyle = '#ddd';
    ctx.font = `${Math.round(11 * scale)}px "DejaVu Sans", system-ui, sans-serif`;
    ctx.textBaseline = 'middle';
    for (const tick of barTicks(currentRange())) {
      const y = strip.y + (1 - tick.at) * strip.h;
      ctx.fillRect(strip.x + strip.w, y, 3 * scale, Math.max(1, scale));
      ctx.fillText(tick.text, strip.x + strip.w + 5 * scale, y);
    }
    return out;
  }

  ui.savePng.addEventListener('click', () => {
    if (!haveFrame) {
      return;
    }
    draw(); // the picture as it is now, marks included
    viewPicture().toBlob((blob) => blob && download(blob, `calvendra-${fileStamp()}.png`), 'image/png');
  });
  ui.saveCsv.addEventListener('click', () => {
    if (!haveFrame) {
      return;
    }
    const blob = new Blob(
      [
        frameMath.frameCsv(shown, {
          seq: shownSeq,
          subpage: shownSubpage,
          time: shownAt,
          ambient: shownAmbient,
          cleaned: shownCleaned,
        }),
      ],
      { type: 'text/csv' },
    );
    download(blob, `calvendra-${fileStamp()}.csv`);
  });

  // ---- Alarms from the service ----

  const alarms = new Map(); // name -> the service's alarm object

  function clock(unixMs) {
    return new Date(unixMs).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit' });
  }

  // A rise alarm's values are kelvin per minute, the others' degrees.
  function alarmText(alarm) {
    const unit = alarm.kind === 'rise' ? 'K/min' : '°C';
    const show = (v) => (Number.isFinite(v) ? `${v.toFixed(1)} ${unit}` : '–');
    const what = { max: 'hottest', region: 'region', rise: 'rise' }[alarm.kind] || alarm.kind;
    const since = alarm.active && Number.isFinite(alarm.since_unix_ms) ? `, since ${clock(alarm.since_unix_ms)}` : '';
    return `${alarm.name}: ${what} ${show(alarm.value_c)}, limit ${show(alarm.threshold_c)}${since}`;
  }

  function showAlarms() {
    const list = [...alarms.values()].sort((a, b) => Number(b.active) - Number(a.active));
    ui.alarms.hidden = list.length === 0;
    ui.alarms.replaceChildren(
      ...list.map((alarm) => {
        const item = document.createElement('li');
        item.className = alarm.active ? 'active' : 'clear';
        item.dataset.name = alarm.name;
        item.textContent = alarmText(alarm);
        return item;
      }),
    );
  }

  function takeAlarm(alarm) {
    if (alarm && typeof alarm.name === 'string') {
      alarms.set(alarm.name, alarm);
    }
  }

  // The service's recorder: on or off, the file and its size, the last error.
  function recordingText(r) {
    if (!r || !r.enabled) {
      return r && r.clips > 0 ? `off, ${r.clips} alarm clips` : 'off';
    }
    const size = (bytes) => `${(bytes / 1048576).toFixed(1)} MB`;
    const now = r.writing ? `${r.file}, ${size(r.fileBytes)}` : 'paused';
    return r.lastError ? `${now}; last error: ${r.lastError}` : now;
  }

  function loadAlarms() {
    fetch('/status')
      .then((answer) => answer.json())
      .then((status) => {
        setText(ui.recording, recordingText(status.recording));
        if (Array.isArray(status.alarms)) {
          alarms.clear();
          status.alarms.forEach(takeAlarm);
          showAlarms();
        }
      })
      .catch(() => {});
  }

  // ---- The stream ----

  const arrivals = [];
  let lastArrival = 0;
  function countArrival(now) {
    arrivals.push(now);
    while (arrivals.length && now - arrivals[0] > 1000) {
      arrivals.shift();
    }
  }
  setInterval(() => {
    const now = performance.now();
    while (arrivals.length && now - arrivals[0] > 1000) {
      arrivals.shift();
    }
    stats.fps = arrivals.length;
    setText(ui.fps, `${arrivals.length} frames/s`);
    // A stream that is open but brings no frames means the sensor is not answering.
    if (ui.state.textContent === 'live' && now - lastArrival > 2000) {
      setState('no frames from the sensor');
    }
  }, 500);

  function setState(text) {
    ui.state.textContent = text;
    ui.state.dataset.state = text === 'live' ? 'live' : 'waiting';
  }

  function onFrame(event) {
    const started = performance.now();
    let message;
    try {
      message = JSON.parse(event.data);
    } catch (e) {
      return;
    }
    if (typeof message.to !== 'string' || !decodeInto(message.to, incoming)) {
      return;
    }
    if (stats.lastSeq && message.seq > stats.lastSeq + 1) {
      stats.skipped += message.seq - stats.lastSeq - 1;
    }
    stats.lastSeq = message.seq;
    stats.received++;
    incomingSeq = message.seq;
    incomingSubpage = message.subpage;
    incomingAmbient = typeof message.ambient === 'number' ? message.ambient : null;
    latestAmbient = incomingAmbient;
    fresh = true;
    lastArrival = started;
    countArrival(started);
    if (ui.state.textContent !== 'live') {
      setState('live');
    }
    if (!frozen) {
      requestDraw();
    }
    stats.frameMs += performance.now() - started;
  }

  // The service's stream: its cleaned picture, or with raw=1 the library's
  // own temperatures. A new choice replaces the open stream.
  setInterval(loadAlarms, 5000);  // the recording read-out follows the file's growth

  let source = null;
  let streamExact = false;
  function connect() {
    if (source) {
      source.close();
    }
    streamExact = settings.exact;
    fresh = false;
    source = new EventSource(streamExact ? '/stream?raw=1' : '/stream');
    const opened = source;
    source.onopen = () => {
      setState('waiting for the sensor');
      loadAlarms();
    };
    source.onmessage = onFrame;
    source.addEventListener('alarm', (event) => {
      try {
        takeAlarm(JSON.parse(event.data));
        showAlarms();
      } catch (e) {
        // A malformed event changes nothing.
      }
    });
    source.onerror = () => {
      if (opened !== source) {
        return;
      }
      setState(source.readyState === EventSource.CLOSED ? 'closed' : 'reconnecting');
      if (source.readyState === EventSource.CLOSED) {
        // Too many clients or the server went away: try again later.
        setTimeout(() => opened === source && connect(), 5000);
      }
    };
  }

  fillPaletteChoice();
  showControls();
  saveSettings();
  fitCanvas();
  new ResizeObserver(fitCanvas).observe(canvas);
  window.addEventListener('resize', fitCanvas);
  requestDraw();
  connect();
})();
