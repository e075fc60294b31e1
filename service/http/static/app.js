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
  // The overlay follows the device pixels up to this size on its longer side.
  const MAX_CANVAS_SIDE = 960;
  // Pixels of the picture's canvas per sensor pixel: the smooth displays
  // interpolate the temperatures to this, the browser scales it to the view.
  const THERMAL_SCALE = 6;
  const MAX_OVERLAY_SCALE = 2;
  const DRAG_THRESHOLD_PX = 6; // a press that moves less is a tap (spot), more a region
  const LONG_PRESS_MS = 450; // a finger held this long draws instead of scrolling
  const SPOTS_MAX = 4;
  const SPOT_NEAR = 1.5; // a tap this close (grid pixels) to a spot moves that spot
  // No frame for this long (or the stream gone): the picture is old, and said so.
  const STALE_AFTER_MS = 1500;
  const UNDO_DEPTH = 20;
  const ISOTHERM_RGB = [0, 255, 200];
  const STORAGE_KEY = 'calvendra.view';

  const $ = (id) => document.getElementById(id);
  // Read-outs change many times a second: touching the page only when the
  // text differs saves the browser a style and layout pass each time.
  function setText(element, text) {
    if (element.textContent !== text) {
      element.textContent = text;
    }
  }
  // Likewise: setting `hidden` to what it is still makes the browser restyle.
  function setHidden(element, hidden) {
    if (element.hidden !== hidden) {
      element.hidden = hidden;
    }
  }
  const rowsOf = (name) => [...document.querySelectorAll(name)];
  const canvas = $('thermal');
  const context = canvas.getContext('2d');
  const overlay = $('overlay');
  // Without a GPU, Chromium copies every 2D canvas on the page for the
  // compositor at each display refresh, changed or not; the overlay is the
  // largest and changes at most ten times a second. A desynchronized canvas
  // hands its pixels to the compositor when drawn, not at every refresh.
  const overlayContext = overlay.getContext('2d', { desynchronized: true });
  const ui = {
    view: $('view'),
    min: $('min-caption'),
    max: $('max-caption'),
    hover: $('hover'),
    spots: [$('spot'), $('spot-2'), $('spot-3'), $('spot-4')],
    spotRows: [1, 2, 3, 4].map((k) => rowsOf(`.spot-${k}`)),
    holdRows: rowsOf('.hold'),
    lineRows: rowsOf('.line'),
    hold: $('hold'),
    line: $('line'),
    profile: $('profile'),
    emissivity: $('emissivity'),
    staleCover: $('stale-cover'),
    staleText: $('stale-text'),
    captions: $('captions'),
    readings: $('readings'),
    alarmBanner: $('alarm-banner'),
    barOver: $('bar-over'),
    barUnder: $('bar-under'),
    unit: $('unit'),
    draw: $('draw'),
    undo: $('undo'),
    holdMax: $('hold-max'),
    isotherm: $('isotherm'),
    isothermLevel: $('isotherm-level'),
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
    alarmSound: $('alarm-sound'),
    beep: $('beep'),
    notify: $('notify'),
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
    spots: [], // [{x, y}] in portrait grid pixels, from the top left
    region: null, // {row0, row1, column0, column1}: sensor rows and columns, inclusive
    line: null, // {x0, y0, x1, y1} in portrait grid pixels
    tool: 'region', // what a drag draws: 'region' or 'line'
    unit: 'C',
    isotherm: null, // °C above which the picture shows the isotherm colour
    holdMax: false,
    theme: 'auto', // 'auto' (the system's wish), 'dark' or 'light' (sunlight)
    beep: false, // a beep when an alarm is raised
    notify: false, // a browser notification when an alarm is raised (once permitted)
  };
  const THEMES = ['auto', 'dark', 'light'];
  const TOOLS = ['region', 'line'];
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
        const list = String(v).split(';').map((one) => numbers(one, 2));
        const ok = list.every((p) => p && inside(p[0], 0, W) && inside(p[1], 0, H));
        s.spots = ok ? list.slice(0, SPOTS_MAX).map((p) => ({ x: p[0], y: p[1] })) : [];
      },
      (s) => (s.spots.length ? s.spots.map((p) => `${p.x.toFixed(2)},${p.y.toFixed(2)}`).join(';') : null),
    ],
    line: [
      (v, s) => {
        const p = numbers(v, 4);
        const ok = p && inside(p[0], 0, W) && inside(p[1], 0, H) && inside(p[2], 0, W) && inside(p[3], 0, H);
        s.line = ok ? { x0: p[0], y0: p[1], x1: p[2], y1: p[3] } : null;
      },
      (s) => s.line && [s.line.x0, s.line.y0, s.line.x1, s.line.y1].map((v) => v.toFixed(2)).join(','),
    ],
    tool: [(v, s) => TOOLS.includes(v) && (s.tool = v), (s) => s.tool],
    unit: [(v, s) => ['C', 'F'].includes(v) && (s.unit = v), (s) => s.unit],
    iso: [
      (v, s) => (s.isotherm = v !== '' && Number.isFinite(Number(v)) ? Number(v) : null),
      (s) => (s.isotherm === null ? null : String(s.isotherm)),
    ],
    hold: [(v, s) => (s.holdMax = v === '1'), (s) => (s.holdMax ? '1' : '0')],
    theme: [(v, s) => THEMES.includes(v) && (s.theme = v), (s) => s.theme],
    beep: [(v, s) => (s.beep = v === '1'), (s) => (s.beep ? '1' : '0')],
    notify: [(v, s) => (s.notify = v === '1'), (s) => (s.notify ? '1' : '0')],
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
    const settings = { ...DEFAULTS, spots: [] };
    try {
      readParams(localStorage.getItem(STORAGE_KEY) || '', settings);
    } catch (e) {
      // Storage may be off (private mode); the URL still works.
    }
    readParams(location.search, settings);
    return settings;
  }

  const settings = loadSettings();

  // ---- Theme: dark, or black on white for sunlight ----

  const lightWanted = matchMedia('(prefers-color-scheme: light), (prefers-contrast: more)');
  function themeName() {
    return settings.theme === 'auto' ? (lightWanted.matches ? 'light' : 'dark') : settings.theme;
  }
  // Colours the page's own canvases (the line's plot) take from the style.
  const themeColours = { label: '#c5ccd3', line: '#343941', accent: '#ffb020' };
  function applyTheme() {
    const name = themeName();
    document.documentElement.dataset.theme = name;
    const style = getComputedStyle(document.documentElement);
    for (const [key, variable] of [['label', '--label'], ['line', '--line'], ['accent', '--accent']]) {
      themeColours[key] = style.getPropertyValue(variable).trim() || themeColours[key];
    }
    const meta = document.querySelector('meta[name="theme-color"]');
    if (meta) {
      meta.content = style.getPropertyValue('--head').trim();
    }
    stats.theme = name;
  }

  function saveSettings() {
    marksNow();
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
    stale: false,
    lastFrameAt: 0, // wall-clock ms of the newest frame's arrival
    theme: '',
    streamIn: '', // 'worker' or 'page': the thread that reads the stream
    raises: 0, // alarm raises seen (each heard and notified once)
  };
  window.calvendraStats = stats;

  const wire = new Uint8Array(PIXELS * 4);
  const wireView = new DataView(wire.buffer);
  const incoming = new Float32Array(PIXELS);
  let incomingSeq = 0;
  let incomingData = ''; // the newest frame event's text (stream on this thread)
  let incomingFrame = null; // the newest decoded frame (stream in the worker)
  const BASE64_LENGTH = ((PIXELS * 4 + 2) / 3 | 0) * 4;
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
  let held = null; // the hottest value since the hold was switched on: {value, pixel, at}
  const autoRange = new frameMath.AutoRange();

  function decodeInto(base64, out) {
    let text;
    try {
      text = atob(base64);
    } catch (e) {
      return false; // not base64: the frame is left out
    }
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

  // {seq, subpage, ambient, to} of a frame event, or null when it is not one.
  function parseFrame(data) {
    let message;
    try {
      message = JSON.parse(data);
    } catch (e) {
      return null;
    }
    const ok = message && Number.isSafeInteger(message.seq) && typeof message.to === 'string' && message.to.length === BASE64_LENGTH;
    return ok ? message : null;
  }

  // The newest frame's {seq, subpage, ambient} with its values in incoming.
  function readIncoming() {
    const frame = incomingFrame;
    if (frame) {
      incomingFrame = null;
      incoming.set(frame.values);
      return frame;
    }
    const message = parseFrame(incomingData);
    return message && decodeInto(message.to, incoming) ? message : null;
  }

  function takeFrame() {
    const message = readIncoming();
    if (!message) {
      return;
    }
    incomingSeq = message.seq;
    incomingSubpage = message.subpage;
    incomingAmbient = typeof message.ambient === 'number' ? message.ambient : null;
    latestAmbient = incomingAmbient;
    shown.set(incoming);
    shownSeq = incomingSeq;
    shownSubpage = incomingSubpage;
    shownAmbient = incomingAmbient;
    shownCleaned = !streamExact;
    shownAt = new Date();
    haveFrame = true;
    frameMath.toPortrait(shown, grid);
    extremes = frameMath.frameStats(shown);
    if (settings.holdMax && extremes.count && !(held && held.value >= extremes.max)) {
      held = { value: extremes.max, pixel: extremes.maxPixel, at: shownAt };
    }
    overRange.count = -1; // worked out again for this frame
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

  // The unturned image's size on a canvas (the overlay's unless told), centred.
  // Marks, pointer and keys work in the overlay's pixels; the picture's own
  // canvas is smaller and the browser scales it to the same box.
  function placement(target = overlay) {
    const sideways = settings.turns % 2 === 1;
    const turnedW = sideways ? H : W;
    const turnedH = sideways ? W : H;
    let w = target.width;
    let h = target.height;
    if (settings.keepAspect) {
      const scale = Math.min(target.width / turnedW, target.height / turnedH);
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
    return { x: overlay.width / 2 + dx, y: overlay.height / 2 + dy };
  }

  // Grid coordinates of a canvas point, or null outside the image.
  function canvasToGrid(x, y) {
    const { drawW, drawH } = placement();
    let dx = x - overlay.width / 2;
    let dy = y - overlay.height / 2;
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

  // The picture's canvas has a fixed backing store of THERMAL_SCALE pixels
  // per sensor pixel (the view is always 3:4): the browser scales it to the
  // view when it composites, so a frame uploads 192x256 pixels whatever the
  // screen. The overlay, redrawn only when the marks change, follows the
  // element's size in device pixels up to MAX_OVERLAY_SCALE, for crisp text.
  function fitCanvas() {
    const box = overlay.getBoundingClientRect();
    if (box.width < 1 || box.height < 1) {
      return;
    }
    cssWidth = box.width;
    let scale = Math.min(window.devicePixelRatio || 1, MAX_OVERLAY_SCALE);
    scale = Math.min(scale, MAX_CANVAS_SIDE / Math.max(box.width, box.height));
    const width = Math.max(1, Math.round(box.width * scale));
    const height = Math.max(1, Math.round(box.height * scale));
    if (canvas.width !== W * THERMAL_SCALE || canvas.height !== H * THERMAL_SCALE) {
      canvas.width = W * THERMAL_SCALE;
      canvas.height = H * THERMAL_SCALE;
      requestDraw();
    }
    if (width !== overlay.width || height !== overlay.height) {
      overlay.width = width;
      overlay.height = height;
      drawnMarks = '';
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

  // The isotherm's level, or above everything when it is off.
  function isothermLevel() {
    return settings.isotherm === null ? Infinity : settings.isotherm;
  }

  function paintRaw(palette, range) {
    const rgba = rawImage.data;
    const iso = isothermLevel();
    for (let n = 0; n < PIXELS; n++) {
      if (grid[n] >= iso) {
        rgba.set(ISOTHERM_RGB, n * 4);
      } else {
        palette.colourOf(palettes.position(grid[n], range.low, range.span), rgba, n * 4);
      }
      rgba[n * 4 + 3] = 255;
    }
    rawContext.putImageData(rawImage, 0, 0);
    return rawCanvas;
  }

  // Into smooth.image; onto smooth.canvas unless `direct` (the caller puts
  // the image on the picture itself).
  function paintSmooth(palette, range, direct = false) {
    const { drawW, drawH } = placement(canvas);
    const width = Math.max(1, Math.round(drawW));
    const height = Math.max(1, Math.round(drawH));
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
    const iso = isothermLevel();
    const isoWord = littleEndian
      ? (0xff000000 | (ISOTHERM_RGB[2] << 16) | (ISOTHERM_RGB[1] << 8) | ISOTHERM_RGB[0]) >>> 0
      : ((ISOTHERM_RGB[0] << 24) | (ISOTHERM_RGB[1] << 16) | (ISOTHERM_RGB[2] << 8) | 0xff) >>> 0;
    for (let n = 0; n < values.length; n++) {
      const v = values[n];
      if (v >= iso) {
        words[n] = isoWord;
        continue;
      }
      let index;
      if (flat) {
        index = v > low ? top : 0;
      } else {
        index = (v - low) * perDegree + 0.5;
        index = index >= top ? top : index > 0 ? index | 0 : 0; // NaN fails both: bottom
      }
      words[n] = table[index];
    }
    if (direct) {
      return null;
    }
    smooth.context.putImageData(smooth.image, 0, 0);
    return smooth.canvas;
  }

  function drawPicture() {
    const { drawW, drawH } = placement(canvas);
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
    if (settings.display !== 'raw' && settings.turns === 0 && drawW === canvas.width && drawH === canvas.height) {
      // Upright and filling the canvas: the interpolated image is the picture,
      // one upload instead of a put and a copy.
      paintSmooth(palette, range, true);
      context.putImageData(smooth.image, 0, 0);
      return;
    }
    const source = settings.display === 'raw' ? paintRaw(palette, range) : paintSmooth(palette, range);
    context.imageSmoothingEnabled = settings.display !== 'raw';
    context.imageSmoothingQuality = 'low';
    context.translate(canvas.width / 2, canvas.height / 2);
    context.rotate((settings.turns * Math.PI) / 2);
    context.drawImage(source, -drawW / 2, -drawH / 2, drawW, drawH);
    context.setTransform(1, 0, 0, 1, 0, 0);
  }

  // The temperature read out at a grid point: the pixel's own in the pixel
  // display, else bilinear between the four pixel centres around it (never
  // beyond them, whatever the picture's interpolation).
  function shownValueAt(point) {
    return frameMath.valueAt(grid, point.x, point.y, settings.display === 'raw' ? 'raw' : 'bilinear');
  }

  // Temperatures in the chosen unit; differences (K) scale without the offset.
  const inUnit = (c) => (settings.unit === 'F' ? c * 1.8 + 32 : c);
  const fromUnit = (v) => (settings.unit === 'F' ? (v - 32) / 1.8 : v);
  const unitName = () => (settings.unit === 'F' ? '°F' : '°C');
  const degrees = (t, digits = 2) => (Number.isFinite(t) ? `${inUnit(t).toFixed(digits)} ${unitName()}` : 'no reading');
  const short = (t) => `${inUnit(t).toFixed(1)}°`;
  const pixelName = (n) => `row ${n >> 5}, column ${n & 31}`;

  // Overlay drawing in canvas pixels; sizes follow the device pixel ratio.
  let cssWidth = 0; // the canvas's width on the page, kept by fitCanvas
  function overlayScale() {
    return cssWidth > 0 ? overlay.width / cssWidth : 1;
  }

  // A value label at the first of the places offered (place(width, height)
  // gives [{left, top}], best first) that stays inside the picture and clear
  // of the boxes already taken; else the first, pushed inside. White on a
  // dark backing: at least 9:1 on any colour beneath.
  function label(ctx, text, scale, place, taken) {
    ctx.font = `600 ${Math.round(12 * scale)}px "DejaVu Sans", system-ui, sans-serif`;
    const pad = 3 * scale;
    const width = ctx.measureText(text).width + 2 * pad;
    const height = 16 * scale;
    const places = place(width, height);
    const clear = (p) => taken.every((b) => p.left >= b.left + b.width || p.left + width <= b.left || p.top >= b.top + b.height || p.top + height <= b.top);
    const fits = (p) => p.left >= 0 && p.left + width <= ctx.canvas.width && p.top >= 0 && p.top + height <= ctx.canvas.height;
    let at = places.find((p) => fits(p) && clear(p)) || places.find(fits);
    if (!at) {
      at = {
        left: Math.min(Math.max(0, places[0].left), ctx.canvas.width - width),
        top: Math.min(Math.max(0, places[0].top), ctx.canvas.height - height),
      };
    }
    ctx.fillStyle = 'rgba(0, 0, 0, 0.78)';
    ctx.fillRect(at.left, at.top, width, height);
    ctx.fillStyle = '#fff';
    ctx.textBaseline = 'middle';
    ctx.fillText(text, at.left + pad, at.top + height / 2);
    taken.push({ left: at.left, top: at.top, width, height });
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

  function triangle(ctx, at, r, up, fill, stroke, scale) {
    ctx.beginPath();
    const s = up ? 1 : -1;
    ctx.moveTo(at.x, at.y - s * r);
    ctx.lineTo(at.x + r, at.y + s * r * 0.8);
    ctx.lineTo(at.x - r, at.y + s * r * 0.8);
    ctx.closePath();
    if (fill) {
      ctx.fillStyle = fill;
      ctx.fill();
    }
    ctx.lineWidth = 1.5 * scale;
    ctx.strokeStyle = stroke;
    ctx.stroke();
  }

  function pixelCentreOnCanvas(n) {
    const c = gridCentreOfPixel(n);
    return gridToCanvas(c.x, c.y);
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

  // Pixels above (1) and below (2) the colour range, worked out once a frame
  // and range: hatched on the picture, counted on the colour bar.
  const overRange = { flags: new Uint8Array(PIXELS), count: -1, over: 0, under: 0, key: '', max: NaN, min: NaN };
  function findOverRange(range) {
    const key = `${range.low} ${range.span}`;
    if (overRange.count >= 0 && overRange.key === key) {
      return overRange;
    }
    const high = range.low + range.span;
    let over = 0;
    let under = 0;
    let hash = 0;
    for (let n = 0; n < PIXELS; n++) {
      const t = shown[n];
      const flag = t > high ? 1 : t < range.low ? 2 : 0;
      overRange.flags[n] = flag;
      if (flag) {
        hash = (hash * 31 + n * flag) | 0;
        if (flag === 1) over++;
        else under++;
      }
    }
    Object.assign(overRange, { count: over + under, over, under, key, hash, max: extremes ? extremes.max : NaN, min: extremes ? extremes.min : NaN });
    return overRange;
  }

  const hatches = new Map(); // colour -> pattern canvas
  function hatch(ctx, colour, scale) {
    const size = Math.max(6, Math.round(8 * scale));
    const name = `${colour} ${size}`;
    if (!hatches.has(name)) {
      const tile = document.createElement('canvas');
      tile.width = tile.height = size;
      const t = tile.getContext('2d');
      t.strokeStyle = '#000';
      t.lineWidth = size / 4;
      t.beginPath();
      t.moveTo(-1, size + 1);
      t.lineTo(size + 1, -1);
      t.stroke();
      t.strokeStyle = colour;
      t.lineWidth = size / 8;
      t.stroke();
      hatches.set(name, tile);
    }
    return ctx.createPattern(hatches.get(name), 'repeat');
  }

  function paintOverRange(ctx, scale) {
    const found = findOverRange(currentRange());
    if (!found.count) {
      return;
    }
    for (const [flag, colour] of [[1, '#ff5a4f'], [2, '#5aa0ff']]) {
      ctx.beginPath();
      for (let n = 0; n < PIXELS; n++) {
        if (found.flags[n] === flag) {
          const c = gridCentreOfPixel(n);
          const a = gridToCanvas(c.x - 0.5, c.y - 0.5);
          const b = gridToCanvas(c.x + 0.5, c.y + 0.5);
          ctx.rect(Math.min(a.x, b.x), Math.min(a.y, b.y), Math.abs(a.x - b.x), Math.abs(a.y - b.y));
        }
      }
      ctx.fillStyle = hatch(ctx, colour, scale);
      ctx.fill();
    }
  }

  // The spots' grid points as drawn and read out.
  function spotValue(spot) {
    return shownValueAt(spot);
  }

  // The line's values, bilinear at PROFILE_POINTS points from its start to its end.
  const PROFILE_POINTS = 96;
  const profileValues = new Float64Array(PROFILE_POINTS);
  function lineProfile(line) {
    let min = Infinity;
    let max = -Infinity;
    for (let k = 0; k < PROFILE_POINTS; k++) {
      const f = k / (PROFILE_POINTS - 1);
      const v = frameMath.valueAt(grid, line.x0 + (line.x1 - line.x0) * f, line.y0 + (line.y1 - line.y0) * f, 'bilinear');
      profileValues[k] = v;
      if (v < min) min = v;
      if (v > max) max = v;
    }
    return { values: profileValues, min, max };
  }

  // The service's region alarms, drawn as rectangles (red while raised).
  function alarmRegions() {
    return [...alarms.values()].filter((a) => a.kind === 'region' && a.region && Number.isInteger(a.region.row));
  }

  // What the marks show, as text: the overlay is drawn again only when it
  // changes, which on a steady scene is seldom.
  function marksKey() {
    const region = drag.region || settings.region;
    const line = drag.line || settings.line;
    const parts = [overlay.width, overlay.height, settings.turns, settings.keepAspect, haveFrame, settings.unit, activeSpot];
    if (region) {
      const s = frameMath.regionStats(shown, region.row0, region.row1, region.column0, region.column1);
      parts.push(region.row0, region.row1, region.column0, region.column1, s.max.toFixed(1), s.mean.toFixed(1), s.min.toFixed(1));
    }
    if (line) {
      parts.push(line.x0, line.y0, line.x1, line.y1);
    }
    if (markersShown()) {
      parts.push(extremes.maxPixel, extremes.max.toFixed(1), extremes.minPixel, extremes.min.toFixed(1));
    }
    for (const spot of settings.spots) {
      parts.push(spot.x, spot.y, spotValue(spot).toFixed(1));
    }
    if (settings.holdMax && held) {
      parts.push('hold', held.pixel, held.value.toFixed(1));
    }
    if (haveFrame) {
      const found = findOverRange(currentRange());
      parts.push('range', found.count, found.hash);
    }
    for (const a of alarmRegions()) {
      parts.push(a.name, a.active);
    }
    return parts.join(' ');
  }

  let drawnMarks = '';
  // True when the marks were drawn again.
  function drawOverlay() {
    const key = marksKey();
    if (key === drawnMarks) {
      return false;
    }
    drawnMarks = key;
    overlayContext.setTransform(1, 0, 0, 1, 0, 0);
    overlayContext.clearRect(0, 0, overlay.width, overlay.height);
    paintMarks(overlayContext);
    return true;
  }

  function dashedBox(ctx, box, colour, scale) {
    ctx.lineWidth = 2 * scale;
    ctx.strokeStyle = '#000';
    ctx.strokeRect(box.x, box.y, box.w, box.h);
    ctx.setLineDash([5 * scale, 4 * scale]);
    ctx.strokeStyle = colour;
    ctx.strokeRect(box.x, box.y, box.w, box.h);
    ctx.setLineDash([]);
  }

  // Over- and under-range pixels, the alarms' regions, the region, the line,
  // the hottest and coldest markers, the held maximum and the spots, in
  // canvas pixels. Labels keep clear of each other and of the marks.
  function paintMarks(ctx) {
    if (!haveFrame) {
      return;
    }
    const scale = overlayScale();
    const taken = [];
    paintOverRange(ctx, scale);
    for (const alarm of alarmRegions()) {
      const r = alarm.region;
      const box = regionBox({ row0: r.row, row1: r.row + r.rows - 1, column0: r.column, column1: r.column + r.columns - 1 });
      ctx.lineWidth = (alarm.active ? 3 : 1.5) * scale;
      ctx.strokeStyle = alarm.active ? '#ff3b30' : 'rgba(255, 160, 150, 0.85)';
      ctx.strokeRect(box.x, box.y, box.w, box.h);
      label(ctx, alarm.name, scale, (width, height) => [
        { left: box.x, top: box.y + box.h + 2 * scale },
        { left: box.x, top: box.y - height - 2 * scale },
        { left: box.x + 2 * scale, top: box.y + 2 * scale },
      ], taken);
    }
    // The marks' own places first, so that no label covers a mark.
    const points = [];
    if (markersShown()) {
      points.push(pixelCentreOnCanvas(extremes.maxPixel), pixelCentreOnCanvas(extremes.minPixel));
    }
    for (const spot of settings.spots) {
      points.push(gridToCanvas(spot.x, spot.y));
    }
    for (const p of points) {
      const r = 9 * scale;
      taken.push({ left: p.x - r, top: p.y - r, width: 2 * r, height: 2 * r });
    }
    const region = drag.region || settings.region;
    if (region) {
      const box = regionBox(region);
      dashedBox(ctx, box, '#fff', scale);
      const s = frameMath.regionStats(shown, region.row0, region.row1, region.column0, region.column1);
      if (s.count) {
        const text = `▲${short(s.max)} ⌀${short(s.mean)} ▼${short(s.min)}`;
        // Above the box, left or right aligned; else below it; else inside its top.
        const gap = 3 * scale;
        label(ctx, text, scale, (width, height) => [
          { left: box.x, top: box.y - gap - height },
          { left: box.x + box.w - width, top: box.y - gap - height },
          { left: box.x, top: box.y + box.h + gap },
          { left: box.x + box.w - width, top: box.y + box.h + gap },
          { left: box.x + gap, top: box.y + gap },
        ], taken);
      }
    }
    const line = drag.line || settings.line;
    if (line) {
      const a = gridToCanvas(line.x0, line.y0);
      const b = gridToCanvas(line.x1, line.y1);
      for (const [width, style] of [[4 * scale, '#000'], [2 * scale, '#fff']]) {
        ctx.lineWidth = width;
        ctx.strokeStyle = style;
        ctx.beginPath();
        ctx.moveTo(a.x, a.y);
        ctx.lineTo(b.x, b.y);
        ctx.stroke();
      }
      for (const [p, name] of [[a, 'A'], [b, 'B']]) {
        label(ctx, name, scale, besidePoint(p.x, p.y, scale, 'above'), taken);
      }
    }
    if (markersShown()) {
      triangle(ctx, pixelCentreOnCanvas(extremes.maxPixel), 6 * scale, true, '#ff3b30', '#000', scale);
      triangle(ctx, pixelCentreOnCanvas(extremes.minPixel), 6 * scale, false, '#2f8cff', '#000', scale);
    }
    if (settings.holdMax && held) {
      const at = pixelCentreOnCanvas(held.pixel);
      triangle(ctx, at, 8 * scale, true, null, '#ffb020', scale);
    }
    settings.spots.forEach((spot, k) => {
      const at = gridToCanvas(spot.x, spot.y);
      const r = 9 * scale;
      const colour = k === activeSpot ? '#ffb020' : '#fff';
      for (const [width, style] of [[4 * scale, '#000'], [1.8 * scale, colour]]) {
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
    });
    if (markersShown()) {
      for (const [n, towards] of [[extremes.maxPixel, 'above'], [extremes.minPixel, 'below']]) {
        const at = pixelCentreOnCanvas(n);
        label(ctx, short(shown[n]), scale, besidePoint(at.x, at.y, scale, towards), taken);
      }
    }
    settings.spots.forEach((spot, k) => {
      const at = gridToCanvas(spot.x, spot.y);
      const prefix = settings.spots.length > 1 ? `${k + 1}: ` : '';
      label(ctx, `${prefix}${short(spotValue(spot))}`, scale, besidePoint(at.x, at.y, scale, 'above'), taken);
    });
  }

  let latestAmbient = null; // the sensor's own temperature, from the newest frame
  function showReadings() {
    if (!haveFrame) {
      return;
    }
    setText(ui.ambient, latestAmbient === null ? 'no reading' : `${degrees(latestAmbient)} inside`);
    const { min, max } = captionDegrees();
    setText(ui.min, `Min:${min}${unitName()}`);
    setText(ui.max, `Max:${max}${unitName()}`);
    if (extremes && extremes.count) {
      setText(ui.hottest, `${degrees(extremes.max)} (${pixelName(extremes.maxPixel)})`);
      setText(ui.coldest, `${degrees(extremes.min)} (${pixelName(extremes.minPixel)})`);
    } else {
      setText(ui.hottest, 'no reading');
      setText(ui.coldest, 'no reading');
    }
    ui.spots.forEach((element, k) => {
      const spot = settings.spots[k];
      if (k > 0) {
        ui.spotRows[k].forEach((e) => setHidden(e, !spot));
      }
      if (spot) {
        const n = sensorPixelOfGrid(spot.x, spot.y);
        setText(element, `${degrees(spotValue(spot))} (${pixelName(n)})`);
      } else if (k === 0) {
        setText(element, 'tap or click the picture');
      }
    });
    const region = drag.region || settings.region;
    if (region) {
      const s = frameMath.regionStats(shown, region.row0, region.row1, region.column0, region.column1);
      const where = `rows ${region.row0}–${region.row1}, columns ${region.column0}–${region.column1}`;
      const v = (t) => inUnit(t).toFixed(2);
      setText(ui.region, s.count
        ? `min ${v(s.min)} · max ${v(s.max)} · mean ${v(s.mean)} ${unitName()} (${where})`
        : `no reading (${where})`);
    } else {
      setText(ui.region, settings.tool === 'line' ? 'choose Region, then drag' : 'drag over the picture');
    }
    ui.holdRows.forEach((e) => setHidden(e, !settings.holdMax));
    if (settings.holdMax) {
      setText(ui.hold, held ? `${degrees(held.value)} (${pixelName(held.pixel)}) at ${hms(held.at.getTime())}` : '–');
    }
    showLine();
    showHover();
  }

  // Min/Max in whole degrees as the viewer computes them; in °F the same
  // truncation of the converted extremes.
  function captionDegrees() {
    if (settings.unit !== 'F') {
      return colour.minMax(shown);
    }
    if (!extremes || !extremes.count) {
      return { min: 0, max: 0 };
    }
    return { min: colour.toInt(inUnit(extremes.min)), max: colour.toInt(inUnit(extremes.max)) };
  }

  // The line's read-out and its plot: temperature from A (left) to B (right).
  function showLine() {
    const line = drag.line || settings.line;
    ui.lineRows.forEach((e) => setHidden(e, !line));
    setHidden(ui.profile, !line);
    if (!line) {
      return;
    }
    const p = lineProfile(line);
    setText(ui.line, `A ${degrees(p.values[0])} → B ${degrees(p.values[PROFILE_POINTS - 1])} · min ${degrees(p.min)} · max ${degrees(p.max)}`);
    paintProfile(ui.profile, p);
  }

  // The plot's width on the page, told by the browser when it changes:
  // asking while drawing would make it lay the page out there and then.
  let profileCssWidth = 0;
  new ResizeObserver((entries) => {
    const width = entries[entries.length - 1].borderBoxSize[0].inlineSize;
    if (width && width !== profileCssWidth) {
      profileCssWidth = width;
      marksNow();
    }
  }).observe(ui.profile);
  // Redrawn with the read-outs: handed to the compositor when drawn, not
  // copied at every refresh (see the overlay).
  const profileContext = ui.profile.getContext('2d', { desynchronized: true });

  function paintProfile(target, p) {
    const scale = Math.min(window.devicePixelRatio || 1, 2);
    const width = Math.max(100, Math.round((profileCssWidth || 300) * scale));
    const height = Math.round(width * 0.36);
    if (target.width !== width || target.height !== height) {
      target.width = width;
      target.height = height;
    }
    const ctx = profileContext;
    ctx.clearRect(0, 0, width, height);
    const left = 44 * scale;
    const top = 8 * scale;
    const plotW = width - left - 8 * scale;
    const plotH = height - top - 18 * scale;
    const span = Math.max(p.max - p.min, 0.5);
    const low = (p.min + p.max) / 2 - span / 2;
    const yOf = (v) => top + plotH * (1 - (v - low) / span);
    ctx.font = `${Math.round(11 * scale)}px "DejaVu Sans", system-ui, sans-serif`;
    ctx.fillStyle = themeColours.label;
    ctx.textBaseline = 'middle';
    ctx.fillText(short(low + span), 2 * scale, top);
    ctx.fillText(short(low), 2 * scale, top + plotH);
    ctx.fillText('A', left, height - 8 * scale);
    ctx.fillText('B', left + plotW - 8 * scale, height - 8 * scale);
    ctx.strokeStyle = themeColours.line;
    ctx.strokeRect(left, top, plotW, plotH);
    ctx.strokeStyle = themeColours.accent;
    ctx.lineWidth = 2 * scale;
    ctx.beginPath();
    for (let k = 0; k < PROFILE_POINTS; k++) {
      const x = left + (plotW * k) / (PROFILE_POINTS - 1);
      const y = yOf(p.values[k]);
      if (k === 0) ctx.moveTo(x, y);
      else ctx.lineTo(x, y);
    }
    ctx.stroke();
  }

  // ---- Colour bar ----

  let barKey = '';
  let barInputs = ''; // what the labels follow: nothing to work out while it holds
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
    const range = currentRange();
    const inputs = `${range.low} ${range.span} ${settings.unit} ${settings.isotherm}`;
    if (inputs === barInputs) {
      return;
    }
    barInputs = inputs;
    const ticks = barTicks(unitRange(range)).map((tick) => ({ ...tick, top: `${((1 - tick.at) * 100).toFixed(1)}%` }));
    if (settings.isotherm !== null && range.span > 0) {
      const at = (settings.isotherm - range.low) / range.span;
      if (at >= 0 && at <= 1) {
        ticks.push({ value: settings.isotherm, at, top: `${((1 - at) * 100).toFixed(1)}%`, text: `iso ${short(settings.isotherm)}`, end: false, iso: true });
      }
    }
    const key = ticks.map((tick) => `${tick.text}@${tick.top}`).join(' ');
    if (key === barKey) {
      return;
    }
    barKey = key;
    ui.barLabels.replaceChildren(
      ...ticks.map(({ value, top, text, end, iso }) => {
        const span = document.createElement('span');
        span.textContent = text;
        span.style.top = top;
        span.dataset.value = String(value);
        span.classList.toggle('end', end);
        span.classList.toggle('iso', Boolean(iso));
        return span;
      }),
    );
  }


  // The range in the unit shown.
  function unitRange(range) {
    return settings.unit === 'F' ? { low: inUnit(range.low), span: range.span * 1.8 } : range;
  }

  // ▲ and the hottest value above the bar when pixels are above the range;
  // ▼ and the coldest below it when some are under.
  function showRangeSigns(range) {
    const found = haveFrame ? findOverRange(range) : { over: 0, under: 0 };
    setHidden(ui.barOver, !found.over);
    setHidden(ui.barUnder, !found.under);
    if (found.over) {
      setText(ui.barOver, `▲ ${short(extremes.max)}`);
    }
    if (found.under) {
      setText(ui.barUnder, `▼ ${short(extremes.min)}`);
    }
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

  // The picture follows every frame; the marks and numbers at most every
  // MARKS_PERIOD_MS and READINGS_PERIOD_MS (numbers changing 60 times a
  // second cannot be read, and each change costs the browser an upload of
  // the overlay or a layout), at once after anything the user does.
  const MARKS_PERIOD_MS = 100;
  const READINGS_PERIOD_MS = 250;
  const due = { marksAt: -Infinity, readingsAt: -Infinity, timer: 0 };

  // Marks and read-outs are drawn afresh with the next drawing.
  function marksNow() {
    due.marksAt = -Infinity;
    due.readingsAt = -Infinity;
    requestDraw();
  }

  function draw() {
    const started = performance.now();
    drawPending = false;
    if (fresh && !frozen) {
      takeFrame();
    }
    fresh = false;
    drawPicture();
    const marks = started - due.marksAt >= MARKS_PERIOD_MS;
    let readings = started - due.readingsAt >= READINGS_PERIOD_MS;
    if (marks) {
      due.marksAt = started;
      if (drawOverlay() && readings && due.readingsAt !== -Infinity) {
        // Not both in one refresh: on a slow phone together they miss it.
        readings = false;
        requestDraw();
      }
      showRangeSigns(currentRange());
    }
    drawBar();
    if (readings) {
      due.readingsAt = started;
      showReadings();
    }
    if ((!marks || !readings) && !due.timer) {
      // The last frame's numbers are shown even if no frame follows.
      due.timer = setTimeout(() => {
        due.timer = 0;
        requestDraw();
      }, READINGS_PERIOD_MS);
    }
    stats.drawn++;
    stats.frameMs += performance.now() - started;
  }

  // ---- Pointer: hover read-out, tap for a spot, drag for the region or line ----

  let pointer = null; // last hover position in canvas pixels
  const drag = { start: null, id: null, moved: false, region: null, line: null, armed: false, timer: 0 };
  let activeSpot = 0; // the spot the arrow keys move
  let drawMode = false; // a finger draws rather than scrolls
  const undoStack = []; // earlier {region, line}

  function canvasPoint(event) {
    const box = canvas.getBoundingClientRect();
    return {
      x: ((event.clientX - box.left) * overlay.width) / box.width,
      y: ((event.clientY - box.top) * overlay.height) / box.height,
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
    let dx = point.x - overlay.width / 2;
    let dy = point.y - overlay.height / 2;
    for (let k = 0; k < settings.turns; k++) {
      [dx, dy] = [dy, -dx];
    }
    const clampTo = (v, size) => Math.min(size, Math.max(0, v));
    return { x: clampTo(((dx + drawW / 2) / drawW) * W, W), y: clampTo(((dy + drawH / 2) / drawH) * H, H) };
  }

  // Region and line changes can be undone, one at a time.
  function rememberMarks() {
    undoStack.push({ region: settings.region, line: settings.line });
    if (undoStack.length > UNDO_DEPTH) {
      undoStack.shift();
    }
  }

  function undo() {
    const last = undoStack.pop();
    if (last) {
      settings.region = last.region;
      settings.line = last.line;
      changed();
    }
  }

  // A tap near a spot moves it; elsewhere it adds one, the oldest giving way
  // when there are SPOTS_MAX.
  function placeSpot(at) {
    let nearest = -1;
    let best = SPOT_NEAR;
    settings.spots.forEach((spot, k) => {
      const d = Math.hypot(spot.x - at.x, spot.y - at.y);
      if (d < best) {
        best = d;
        nearest = k;
      }
    });
    if (nearest < 0 && settings.spots.length >= SPOTS_MAX) {
      settings.spots.shift();
    }
    if (nearest < 0) {
      settings.spots.push({ x: at.x, y: at.y });
      nearest = settings.spots.length - 1;
    } else {
      settings.spots[nearest] = { x: at.x, y: at.y };
    }
    activeSpot = nearest;
  }

  function startDrawing() {
    drag.armed = true;
    ui.view.setPointerCapture(drag.id);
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
    drag.line = null;
    // A finger scrolls the page unless Draw is on or it is held still first.
    const touch = event.pointerType !== 'mouse' && !drawMode;
    drag.armed = false;
    if (touch) {
      clearTimeout(drag.timer);
      drag.timer = setTimeout(() => {
        if (drag.id === event.pointerId && !drag.moved) {
          startDrawing();
          if (navigator.vibrate) {
            navigator.vibrate(15);
          }
        }
      }, LONG_PRESS_MS);
    } else {
      startDrawing();
      event.preventDefault(); // no text selection; the picture takes the focus for the arrow keys
      ui.view.focus({ preventScroll: true });
    }
  });

  // While a finger draws, the page must not scroll under it.
  ui.view.addEventListener(
    'touchmove',
    (event) => {
      if (drag.armed && event.cancelable) {
        event.preventDefault();
      }
    },
    { passive: false },
  );

  ui.view.addEventListener('pointermove', (event) => {
    const point = canvasPoint(event);
    if (event.pointerType === 'mouse') {
      pointer = point;
    }
    if (drag.id === event.pointerId) {
      const far = Math.hypot(point.cssX - drag.start.cssX, point.cssY - drag.start.cssY);
      drag.moved = drag.moved || far >= DRAG_THRESHOLD_PX;
      if (drag.moved && drag.armed) {
        const a = gridClamped(drag.start);
        const b = gridClamped(point);
        if (settings.tool === 'line') {
          drag.line = { x0: a.x, y0: a.y, x1: b.x, y1: b.y };
        } else {
          drag.region = regionBetween(a, b);
        }
        marksNow();
      }
    }
    showHover();
  });

  function endDrag(event, cancelled) {
    if (drag.id !== event.pointerId) {
      return;
    }
    clearTimeout(drag.timer);
    drag.id = null;
    if (!cancelled) {
      if (drag.moved && drag.armed && (drag.region || drag.line)) {
        rememberMarks();
        if (drag.line) {
          settings.line = drag.line;
        } else {
          settings.region = drag.region;
        }
      } else if (!drag.moved) {
        const at = canvasToGrid(drag.start.x, drag.start.y);
        if (at) {
          placeSpot(at);
        }
      }
      saveSettings();
    }
    drag.region = null;
    drag.line = null;
    drag.armed = false;
    marksNow();
  }

  ui.view.addEventListener('pointerup', (event) => endDrag(event, false));
  ui.view.addEventListener('pointercancel', (event) => endDrag(event, true));
  ui.view.addEventListener('pointerleave', (event) => {
    if (event.pointerType === 'mouse') {
      pointer = null;
      showHover();
    }
  });
  ui.view.addEventListener('contextmenu', (event) => event.preventDefault()); // a long press draws

  // Arrow keys on the picture: move the active spot (made in the middle if
  // there is none) a sensor pixel; with Shift, grow or shrink the region
  // from its corner (made at the spot). Directions are the screen's.
  function screenStep(key) {
    let [dx, dy] = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] }[key];
    for (let k = 0; k < settings.turns; k++) {
      [dx, dy] = [dy, -dx]; // undo one clockwise quarter turn
    }
    return [dx, dy];
  }

  let regionCorner = null; // the far corner of a region sized with the keys
  function arrowKey(event) {
    const [dx, dy] = screenStep(event.key);
    const clampTo = (v, size) => Math.min(size - 0.5, Math.max(0.5, v));
    if (!settings.spots.length) {
      settings.spots.push({ x: W / 2 + 0.5, y: H / 2 + 0.5 });
      activeSpot = 0;
    }
    const spot = settings.spots[activeSpot] || settings.spots[0];
    if (event.shiftKey) {
      rememberMarks();
      if (!regionCorner || !settings.region) {
        regionCorner = { x: spot.x, y: spot.y };
      }
      regionCorner = { x: clampTo(regionCorner.x + dx, W), y: clampTo(regionCorner.y + dy, H) };
      settings.region = regionBetween(spot, regionCorner);
    } else {
      spot.x = clampTo(Math.floor(spot.x) + 0.5 + dx, W);
      spot.y = clampTo(Math.floor(spot.y) + 0.5 + dy, H);
    }
    changed();
  }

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
    const inputValue = (c) => String(Math.round(inUnit(c) * 100) / 100);
    ui.low.value = inputValue(settings.low);
    ui.high.value = inputValue(settings.high);
    ui.isotherm.checked = settings.isotherm !== null;
    if (settings.isotherm !== null && document.activeElement !== ui.isothermLevel) {
      ui.isothermLevel.value = inputValue(settings.isotherm);
    }
    for (const unit of document.querySelectorAll('.unit')) {
      unit.textContent = unitName();
    }
    ui.unit.textContent = unitName();
    ui.unit.setAttribute('aria-label', settings.unit === 'F' ? 'degrees Fahrenheit, switch to Celsius' : 'degrees Celsius, switch to Fahrenheit');
    for (const input of document.querySelectorAll('input[name="tool"]')) {
      input.checked = input.value === settings.tool;
    }
    ui.draw.setAttribute('aria-pressed', String(drawMode));
    ui.view.classList.toggle('drawing', drawMode);
    ui.undo.disabled = undoStack.length === 0;
    ui.holdMax.checked = settings.holdMax;
    for (const input of document.querySelectorAll('input[name="theme"]')) {
      input.checked = input.value === settings.theme;
    }
    ui.beep.checked = settings.beep;
    ui.notify.checked = settings.notify && notificationsAllowed();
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
    if (settings.region || settings.line) {
      rememberMarks();
    }
    settings.spots = [];
    settings.region = null;
    settings.line = null;
    changed();
  });
  ui.undo.addEventListener('click', undo);
  ui.draw.addEventListener('click', () => {
    drawMode = !drawMode;
    changed();
  });
  function toggleUnit() {
    settings.unit = settings.unit === 'F' ? 'C' : 'F';
    barKey = barInputs = '';
    changed();
  }
  ui.unit.addEventListener('click', toggleUnit);
  for (const input of document.querySelectorAll('input[name="tool"]')) {
    input.addEventListener('change', () => {
      settings.tool = input.value;
      changed();
    });
  }
  ui.holdMax.addEventListener('change', () => {
    settings.holdMax = ui.holdMax.checked;
    held = null; // a new hold starts from the next frame
    if (settings.holdMax && extremes && extremes.count) {
      held = { value: extremes.max, pixel: extremes.maxPixel, at: shownAt };
    }
    changed();
  });
  function takeIsotherm() {
    const level = ui.isothermLevel.valueAsNumber;
    const ok = Number.isFinite(level);
    ui.isothermLevel.setAttribute('aria-invalid', String(!ok));
    settings.isotherm = ui.isotherm.checked && ok ? fromUnit(level) : null;
    barKey = barInputs = '';
    saveSettings();
    requestDraw();
  }
  ui.isotherm.addEventListener('change', takeIsotherm);
  ui.isothermLevel.addEventListener('input', takeIsotherm);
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
  for (const input of document.querySelectorAll('input[name="theme"]')) {
    input.addEventListener('change', () => {
      settings.theme = input.value;
      applyTheme();
      marksNow();
      changed();
    });
  }
  lightWanted.addEventListener('change', () => {
    applyTheme();
    marksNow();
  });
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
    const low = fromUnit(ui.low.valueAsNumber);
    const high = fromUnit(ui.high.valueAsNumber);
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

  // The display's keys work wherever the focus is (a button, a radio, a
  // checkbox, the picture), except while typing in a text or number field:
  // r turns, space toggles the aspect, f freezes, u switches °C/°F, p saves
  // the PNG, z (or Ctrl+Z) undoes the last region or line; on the picture the
  // arrow keys move the spot, with Shift they size the region.
  const typing = (target) => target.matches('input[type="number"], input[type="text"], input:not([type]), textarea, [contenteditable]');
  const KEYS = {
    r: rotate,
    f: toggleFreeze,
    ' ': toggleAspect, // held keys repeat, as on the display
    u: toggleUnit,
    p: () => ui.savePng.click(),
    z: undo,
  };
  document.addEventListener('keydown', (event) => {
    if (event.altKey || event.metaKey || typing(event.target)) {
      return;
    }
    if (event.ctrlKey) {
      if (event.key === 'z') {
        event.preventDefault();
        undo();
      }
      return;
    }
    if (event.key.startsWith('Arrow') && event.target === ui.view) {
      event.preventDefault();
      arrowKey(event);
      return;
    }
    if (event.key === 'Delete' && event.target === ui.view && settings.spots.length) {
      settings.spots.splice(activeSpot, 1);
      activeSpot = 0;
      changed();
      return;
    }
    const action = KEYS[event.key];
    if (action) {
      event.preventDefault(); // space must not also tick a checkbox or press a button
      action();
    }
  });
  document.addEventListener('keyup', (event) => {
    if (event.key === ' ' && !typing(event.target)) {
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

  // The view as on the screen: the picture with its marks, badges (frozen,
  // raised alarms, no new picture), the Min/Max captions under it, the colour
  // bar with its labels and range signs on the right, and a line with the
  // time of the frame, the palette, the range and the display.
  function viewPicture() {
    const scale = overlayScale();
    const px = (v) => Math.round(v * scale);
    const barWidth = px(72);
    const captionH = px(30);
    const footH = px(22);
    const view = overlay; // the picture at the overlay's size
    const out = document.createElement('canvas');
    out.width = view.width + barWidth;
    out.height = view.height + captionH + footH;
    const ctx = out.getContext('2d');
    const font = (size, weight = '') => `${weight} ${px(size)}px "DejaVu Sans", system-ui, sans-serif`;
    ctx.fillStyle = '#15171a';
    ctx.fillRect(0, 0, out.width, out.height);
    const stale = stats.stale;
    if (stale) {
      ctx.filter = 'grayscale(1) brightness(0.55)';
    }
    ctx.imageSmoothingEnabled = settings.display !== 'raw';
    ctx.drawImage(canvas, 0, 0, view.width, view.height);
    ctx.drawImage(overlay, 0, 0);
    ctx.filter = 'none';
    const badge = (text, x, y, background, colour) => {
      ctx.font = font(12, '600');
      const w = ctx.measureText(text).width + px(12);
      ctx.fillStyle = background;
      ctx.fillRect(x, y, w, px(20));
      ctx.fillStyle = colour;
      ctx.textBaseline = 'middle';
      ctx.fillText(text, x + px(6), y + px(10));
      return px(20);
    };
    let y = 0;
    const raised = [...alarms.values()].filter((a) => a.active);
    if (raised.length) {
      ctx.fillStyle = 'rgba(120, 16, 12, 0.9)';
      ctx.fillRect(0, 0, view.width, px(26));
      ctx.fillStyle = '#fff';
      ctx.font = font(13, '600');
      ctx.textBaseline = 'middle';
      ctx.fillText(bannerText(raised), px(8), px(13), view.width - px(16));
      y = px(26);
    }
    if (frozen) {
      badge('FROZEN', px(8), y + px(8), '#ffb020', '#000');
    }
    if (stale) {
      ctx.font = font(14, '600');
      const text = staleText();
      const w = Math.min(view.width - px(16), ctx.measureText(text).width + px(20));
      ctx.fillStyle = 'rgba(0, 0, 0, 0.82)';
      ctx.fillRect((view.width - w) / 2, view.height / 2 - px(16), w, px(32));
      ctx.fillStyle = '#fff';
      ctx.textAlign = 'center';
      ctx.fillText(text, view.width / 2, view.height / 2, w - px(10));
      ctx.textAlign = 'start';
    }
    // Captions under the picture, as on the page.
    ctx.font = font(18);
    ctx.textBaseline = 'middle';
    ctx.fillStyle = '#f4f6f8';
    const captionY = view.height + captionH / 2;
    ctx.fillText(`▼ ${ui.min.textContent}`, px(4), captionY);
    const maxText = `${ui.max.textContent} ▲`;
    ctx.fillText(maxText, view.width - ctx.measureText(maxText).width - px(4), captionY);
    // The colour bar.
    const margin = px(24);
    const strip = { x: view.width + px(6), y: margin, w: px(14), h: view.height - 2 * margin };
    ctx.imageSmoothingEnabled = true;
    ctx.drawImage(ui.barColours, strip.x, strip.y, strip.w, strip.h);
    ctx.fillStyle = '#ddd';
    ctx.font = font(11);
    const range = currentRange();
    for (const tick of barTicks(unitRange(range))) {
      const ty = strip.y + (1 - tick.at) * strip.h;
      ctx.fillRect(strip.x + strip.w, ty, 3 * scale, Math.max(1, scale));
      ctx.fillText(tick.text, strip.x + strip.w + 5 * scale, ty);
    }
    if (!ui.barOver.hidden) {
      badge(ui.barOver.textContent, strip.x - px(4), 0, '#b3261e', '#fff');
    }
    if (!ui.barUnder.hidden) {
      badge(ui.barUnder.textContent, strip.x - px(4), strip.y + strip.h + px(2), '#1f5fbf', '#fff');
    }
    // What the picture is.
    const high = range.low + range.span;
    const shownRange = `${short(range.low)}–${short(high)}${settings.unit === 'F' ? 'F' : 'C'}`;
    const displayName = { raw: 'pixels', bilinear: 'bilinear', bicubic: 'bicubic' }[settings.display];
    const at = shownAt ? `${shownAt.getFullYear()}-${String(shownAt.getMonth() + 1).padStart(2, '0')}-${String(shownAt.getDate()).padStart(2, '0')} ${hms(shownAt.getTime())}` : '';
    const parts = [at, currentPalette().label, shownRange, displayName];
    if (settings.isotherm !== null) parts.push(`isotherm ${short(settings.isotherm)}`);
    if (emissivityText) parts.push(emissivityText);
    ctx.font = font(12);
    ctx.fillStyle = '#c5ccd3';
    ctx.fillText(parts.filter(Boolean).join(' · '), px(4), view.height + captionH + footH / 2, out.width - px(8));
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
    const rise = alarm.kind === 'rise';
    const unit = rise ? 'K/min' : unitName();
    const show = (v) => (Number.isFinite(v) ? `${(rise ? v : inUnit(v)).toFixed(1)} ${unit}` : '–');
    const what = { max: 'hottest', region: 'region', rise: 'rise' }[alarm.kind] || alarm.kind;
    const since = alarm.active && Number.isFinite(alarm.since_unix_ms) ? `, since ${clock(alarm.since_unix_ms)}` : '';
    return `${alarm.name}: ${what} ${show(alarm.value_c)}, limit ${show(alarm.threshold_c)}${since}`;
  }

  // The raised alarms in one line over the picture.
  function bannerText(raised) {
    return `⚠ ${raised.map(alarmText).join(' · ')}`;
  }

  function showAlarms() {
    const list = [...alarms.values()].sort((a, b) => Number(b.active) - Number(a.active));
    const raised = list.filter((a) => a.active);
    announceRaised(raised);
    ui.alarmSound.hidden = list.length === 0;
    ui.alarmBanner.hidden = raised.length === 0;
    setText(ui.alarmBanner, raised.length ? bannerText(raised) : '');
    drawnMarks = ''; // a region alarm's rectangle follows its state
    marksNow();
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

  // ---- A raised alarm is heard and notified, once per raise ----

  // A raise is known by its alarm and start time; the list from /status that
  // comes again every few seconds repeats it, and does not sound again.
  const announced = new Set();
  function raiseKey(alarm) {
    return `${alarm.name}\u0000${Number.isFinite(alarm.since_unix_ms) ? alarm.since_unix_ms : ''}`;
  }
  function announceRaised(raised) {
    const fresh = raised.filter((alarm) => !announced.has(raiseKey(alarm)));
    for (const alarm of raised) {
      announced.add(raiseKey(alarm));
    }
    for (const key of [...announced]) {
      if (!raised.some((alarm) => raiseKey(alarm) === key)) {
        announced.delete(key); // cleared: its next raise sounds again
      }
    }
    if (fresh.length === 0) {
      return;
    }
    stats.raises += fresh.length;
    if (settings.beep) {
      beep();
    }
    if (settings.notify && notificationsAllowed()) {
      for (const alarm of fresh) {
        notifyRaise(alarm);
      }
    }
  }

  // Browsers start sound only after the user did something on the page: the
  // context is made (or woken) by the Beep box's click, or after a reload by
  // the first click or key anywhere.
  let audio = null;
  function wakeAudio() {
    if (!settings.beep || typeof AudioContext !== 'function') {
      return;
    }
    if (!audio) {
      audio = new AudioContext();
    }
    if (audio.state === 'suspended') {
      audio.resume().catch(() => {});
    }
  }
  for (const type of ['pointerdown', 'keydown']) {
    document.addEventListener(type, wakeAudio, { capture: true, passive: true });
  }

  // Three short square-wave pulses at 1.2 kHz: heard over a fan and unlike
  // the browser's own sounds.
  function beep() {
    if (!audio) {
      return;
    }
    const at = audio.currentTime + 0.02;
    const gain = audio.createGain();
    gain.gain.value = 0;
    gain.connect(audio.destination);
    const tone = audio.createOscillator();
    tone.type = 'square';
    tone.frequency.value = 1200;
    tone.connect(gain);
    for (let k = 0; k < 3; k++) {
      gain.gain.setValueAtTime(0.25, at + k * 0.22);
      gain.gain.setValueAtTime(0, at + k * 0.22 + 0.12);
    }
    tone.start(at);
    tone.stop(at + 0.7);
    tone.onended = () => gain.disconnect();
  }

  function notificationsAllowed() {
    return typeof Notification === 'function' && Notification.permission === 'granted';
  }

  function notifyRaise(alarm) {
    try {
      // One notification per alarm: a new raise replaces the old one (tag).
      const note = new Notification(`Calvendra: ${alarm.name}`, { body: alarmText(alarm), tag: `calvendra-alarm-${alarm.name}` });
      note.onclick = () => window.focus();
    } catch (e) {
      // Some browsers allow notifications from a service worker only.
    }
  }

  ui.beep.addEventListener('change', () => {
    settings.beep = ui.beep.checked;
    wakeAudio();
    changed();
  });
  // The permission is asked for here only, on the user's click.
  ui.notify.addEventListener('change', async () => {
    if (!ui.notify.checked) {
      settings.notify = false;
      changed();
      return;
    }
    if (typeof Notification !== 'function') {
      ui.notify.checked = false;
      return;
    }
    const answer = Notification.permission === 'granted' ? 'granted' : await Notification.requestPermission();
    settings.notify = answer === 'granted';
    ui.notify.title = settings.notify ? '' : 'The browser does not allow notifications from this page';
    changed();
  });

  function takeAlarm(alarm) {
    if (alarm && typeof alarm.name === 'string') {
      alarms.set(alarm.name, alarm);
    }
  }

  // The object temperature's emissivity and reflected temperature, when the
  // service says them.
  let emissivityText = '';
  function showEmissivity(status) {
    if (typeof status.emissivity !== 'number') {
      setText(ui.emissivity, 'not reported');
      return;
    }
    const reflected = typeof status.reflectedTemperatureC === 'number'
      ? `reflected ${degrees(status.reflectedTemperatureC, 1)}`
      : 'reflected: the sensor\'s own temperature';
    emissivityText = `ε ${status.emissivity.toFixed(2)}, ${reflected}`;
    setText(ui.emissivity, emissivityText);
  }

  // The service's recorder: on or off, the file and its size, the last error.
  function recordingText(r) {
    if (!r || !r.enabled) {
      return r && r.clips > 0 ? `off, ${r.clips} alarm clips` : 'off';
    }
    const size = (bytes) => `${(bytes / 1048576).toFixed(1)} MB`;
    const now = r.held ? 'paused from the page' : r.writing ? `${r.file}, ${size(r.fileBytes)}` : 'paused';
    return r.lastError ? `${now}; last error: ${r.lastError}` : now;
  }

  function loadAlarms() {
    fetch('/status')
      .then((answer) => answer.json())
      .then((status) => {
        setText(ui.recording, recordingText(status.recording));
        showEmissivity(status.controls || status);
        if (Array.isArray(status.alarms)) {
          alarms.clear();
          status.alarms.forEach(takeAlarm);
          showAlarms();
        }
        showServiceControls(status.controls || null, status.recording || null);
      })
      .catch(() => {});
  }

  // ---- The service's runtime controls (emissivity, reflected temperature,
  // recording, alarm thresholds): set through POST /control, one at a time,
  // checked by the service, which answers the reason when it refuses ----

  const controlUi = {
    box: $('service-controls'),
    emissivity: $('set-emissivity'),
    reflected: $('set-reflected'),
    reflectedSensor: $('set-reflected-sensor'),
    thresholds: $('alarm-thresholds'),
    apply: $('apply-controls'),
    recording: $('recording-toggle'),
    answer: $('control-answer'),
  };
  let controlState = null; // the service's /control object
  let recordingState = null;

  function showControlAnswer(text, refused) {
    controlUi.answer.textContent = text;
    controlUi.answer.classList.toggle('refused', refused);
  }

  // Fills the inputs from the service's state, except the one being typed in.
  function showServiceControls(state, recording) {
    controlState = state;
    recordingState = recording;
    controlUi.box.hidden = !state;
    if (!state) {
      return;
    }
    const idle = (input) => document.activeElement !== input;
    if (idle(controlUi.emissivity)) controlUi.emissivity.value = String(state.emissivity);
    const sensorOwn = state.reflectedTemperatureC === null;
    if (idle(controlUi.reflectedSensor)) controlUi.reflectedSensor.checked = sensorOwn;
    if (idle(controlUi.reflected) && !sensorOwn) controlUi.reflected.value = String(state.reflectedTemperatureC);
    controlUi.reflected.disabled = controlUi.reflectedSensor.checked;
    const canRecord = recording && recording.enabled;
    controlUi.recording.hidden = !canRecord;
    controlUi.recording.textContent = state.recordingPaused ? 'Resume recording' : 'Pause recording';
    const names = [...alarms.keys()];
    if (controlUi.thresholds.dataset.names !== names.join('\n')) {
      controlUi.thresholds.dataset.names = names.join('\n');
      controlUi.thresholds.replaceChildren(
        ...[...alarms.values()].map((alarm) => {
          const label = document.createElement('label');
          label.className = 'field';
          const input = document.createElement('input');
          input.type = 'number';
          input.step = alarm.kind === 'rise' ? '0.1' : '0.5';
          input.dataset.alarm = alarm.name;
          input.value = String(alarm.threshold_c);
          label.append(`${alarm.name}: limit`, input, alarm.kind === 'rise' ? 'K/min' : '°C');
          return label;
        }),
      );
    }
    for (const input of controlUi.thresholds.querySelectorAll('input')) {
      const alarm = alarms.get(input.dataset.alarm);
      if (alarm && idle(input)) input.value = String(alarm.threshold_c);
    }
  }

  // One change; resolves to null or the service's reason for refusing it.
  async function sendControl(name, value) {
    const query = new URLSearchParams({ name, value });
    const answer = await fetch(`/control?${query}`, { method: 'POST', headers: { 'X-Calvendra-Control': '1' } });
    if (answer.ok) {
      showServiceControls(await answer.json(), recordingState);
      return null;
    }
    return (await answer.text()).trim() || `refused (${answer.status})`;
  }

  // The changes the inputs hold, as [name, value] (°C and plain numbers, as the service takes them).
  function wantedControls() {
    const changes = [];
    if (!controlState) return changes;
    if (controlUi.emissivity.value !== String(controlState.emissivity)) {
      changes.push(['emissivity', controlUi.emissivity.value]);
    }
    const reflected = controlUi.reflectedSensor.checked ? 'sensor' : controlUi.reflected.value;
    const now = controlState.reflectedTemperatureC === null ? 'sensor' : String(controlState.reflectedTemperatureC);
    if (reflected !== now) {
      changes.push(['reflected_temperature_c', reflected]);
    }
    for (const input of controlUi.thresholds.querySelectorAll('input')) {
      const alarm = alarms.get(input.dataset.alarm);
      if (alarm && input.value !== String(alarm.threshold_c)) {
        changes.push([`alarm.${alarm.name}.threshold`, input.value]);
      }
    }
    return changes;
  }

  async function applyControls() {
    const refusals = [];
    let applied = 0;
    for (const [name, value] of wantedControls()) {
      const why = await sendControl(name, value).catch((e) => `not sent: ${e.message}`);
      if (why) refusals.push(why);
      else applied++;
    }
    showControlAnswer(refusals.length ? refusals.join('; ') : applied ? 'applied' : 'nothing changed', refusals.length > 0);
    loadAlarms();
  }

  controlUi.apply.addEventListener('click', applyControls);
  controlUi.reflectedSensor.addEventListener('change', () => {
    controlUi.reflected.disabled = controlUi.reflectedSensor.checked;
  });
  controlUi.recording.addEventListener('click', async () => {
    const why = await sendControl('recording', controlState && controlState.recordingPaused ? 'running' : 'paused').catch((e) => e.message);
    showControlAnswer(why || 'applied', Boolean(why));
    loadAlarms();
  });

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
    showStale();
  }, 250);

  // ---- Stale: the picture on the screen is old ----

  let streamDown = false; // the stream broke and has not come back yet
  let lastFrameWall = 0; // Date.now() of the newest frame's arrival

  function hms(ms) {
    const at = new Date(ms);
    const pad = (v) => String(v).padStart(2, '0');
    return `${pad(at.getHours())}:${pad(at.getMinutes())}:${pad(at.getSeconds())}`;
  }

  // Old when the stream is down or no frame came for STALE_AFTER_MS (a dead
  // service, a network gone, a sensor that stalls); a held picture is old on
  // purpose. Live again with the first new frame (onFrame).
  function isStale() {
    if (frozen) {
      return false;
    }
    return streamDown ? haveFrame || stats.received === 0 : haveFrame && performance.now() - lastArrival > STALE_AFTER_MS;
  }

  function staleText() {
    const why = streamDown ? 'the service does not answer' : 'the sensor sends no frames';
    return haveFrame ? `no picture since ${hms(lastFrameWall)} · ${why}` : `no picture · ${why}`;
  }

  function showStale() {
    const stale = isStale();
    if (stale === stats.stale && (!stale || ui.staleText.textContent === staleText())) {
      return;
    }
    stats.stale = stale;
    ui.view.classList.toggle('stale', stale);
    document.body.classList.toggle('stale-numbers', stale);
    ui.staleCover.hidden = !stale;
    if (stale) {
      setText(ui.staleText, staleText());
    }
  }

  function setState(text) {
    ui.state.textContent = text;
    ui.state.dataset.state = text === 'live' ? 'live' : 'waiting';
  }

  // A frame event as it came: parsed and decoded only when drawn (takeFrame),
  // so frames replaced before the next display refresh cost neither. The
  // sequence number is the event's id, which the browser has parsed already.
  function onFrame(event) {
    let seq = event.lastEventId === '' ? NaN : Number(event.lastEventId);
    if (!Number.isSafeInteger(seq)) {
      const message = parseFrame(event.data);
      if (!message) {
        return;
      }
      seq = message.seq;
    }
    incomingData = event.data;
    arrived(seq);
  }

  function arrived(seq) {
    const started = performance.now();
    if (stats.lastSeq && seq > stats.lastSeq + 1) {
      stats.skipped += seq - stats.lastSeq - 1;
    }
    stats.lastSeq = seq;
    stats.received++;
    fresh = true;
    lastArrival = started;
    lastFrameWall = Date.now();
    stats.lastFrameAt = lastFrameWall;
    streamDown = false;
    if (stats.stale) {
      showStale(); // live again with this frame
    }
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
  let generation = 0; // of the stream: a replaced one's late messages are ignored

  function streamOpened() {
    setState('waiting for the sensor');
    loadAlarms();
  }

  function alarmEvent(data) {
    try {
      takeAlarm(JSON.parse(data));
      showAlarms();
    } catch (e) {
      // A malformed event changes nothing.
    }
  }

  function streamFailed(closed) {
    setState(closed ? 'closed' : 'reconnecting');
    streamDown = true;
    showStale();
    if (closed) {
      // Too many clients or the server went away: try again later.
      const failed = generation;
      setTimeout(() => failed === generation && connect(), 5000);
    }
  }

  // The stream is read in a worker where the browser has EventSource there;
  // otherwise on this thread.
  let worker = null;
  let useWorker = typeof Worker === 'function';
  function startWorker() {
    try {
      worker = new Worker('/stream_worker.js');
    } catch (e) {
      useWorker = false;
      return false;
    }
    worker.onmessage = (event) => fromWorker(event.data);
    worker.onerror = () => {
      worker.terminate();
      worker = null;
      useWorker = false;
      connect();
    };
    return true;
  }

  function fromWorker(m) {
    if (m.type === 'started') {
      if (!m.eventSource) {
        worker.terminate();
        worker = null;
        useWorker = false;
        connect();
      }
      return;
    }
    if (m.generation !== generation) {
      return;
    }
    if (m.type === 'frame') {
      incomingFrame = m.frame;
      arrived(m.frame.seq);
    } else if (m.type === 'alarm') {
      alarmEvent(m.data);
    } else if (m.type === 'open') {
      streamOpened();
    } else if (m.type === 'error') {
      streamFailed(m.closed);
    }
  }

  function connect() {
    if (source) {
      source.close();
      source = null;
    }
    generation++;
    streamExact = settings.exact;
    fresh = false;
    incomingFrame = null;
    const url = streamExact ? '/stream?raw=1' : '/stream';
    if (useWorker && (worker || startWorker())) {
      worker.postMessage({ type: 'connect', url, generation });
      stats.streamIn = 'worker';
      return;
    }
    source = new EventSource(url);
    stats.streamIn = 'page';
    const opened = source;
    source.onopen = streamOpened;
    source.onmessage = onFrame;
    source.addEventListener('alarm', (event) => alarmEvent(event.data));
    source.onerror = () => opened === source && streamFailed(source.readyState === EventSource.CLOSED);
  }

  applyTheme();
  fillPaletteChoice();
  showControls();
  saveSettings();
  fitCanvas();
  new ResizeObserver(fitCanvas).observe(canvas);
  window.addEventListener('resize', fitCanvas);
  requestDraw();
  connect();
})();
