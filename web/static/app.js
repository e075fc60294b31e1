// Live thermal view: receives frames over Server-Sent Events and draws them
// in the display's false colour and portrait orientation.
(function () {
  'use strict';

  const colour = window.CalvendraColour;
  const W = colour.IMAGE_WIDTH;
  const H = colour.IMAGE_HEIGHT;
  const PIXELS = 768;

  const canvas = document.getElementById('thermal');
  const context = canvas.getContext('2d');
  const image = document.createElement('canvas');
  image.width = W;
  image.height = H;
  const imageContext = image.getContext('2d');
  const imageData = imageContext.createImageData(W, H);

  const ui = {
    min: document.getElementById('min-caption'),
    max: document.getElementById('max-caption'),
    hover: document.getElementById('hover'),
    fps: document.getElementById('fps'),
    ambient: document.getElementById('ambient'),
    state: document.getElementById('state'),
    rotate: document.getElementById('rotate'),
    aspect: document.getElementById('aspect'),
  };

  const view = { quarterTurns: 0, keepAspect: true };
  let temperatures = new Float32Array(PIXELS);
  let pointer = null; // last pointer position in canvas pixels

  // Read by the browser tests; also handy from the console.
  const stats = { received: 0, skipped: 0, lastSeq: 0, fps: 0, rotation: 0, keepAspect: true };
  window.calvendraStats = stats;

  function decodeTemperatures(base64) {
    const bytes = Uint8Array.from(atob(base64), (ch) => ch.charCodeAt(0));
    if (bytes.length !== PIXELS * 4) {
      return null;
    }
    const data = new DataView(bytes.buffer);
    const out = new Float32Array(PIXELS);
    for (let n = 0; n < PIXELS; n++) {
      out[n] = data.getFloat32(n * 4, true);
    }
    return out;
  }

  function paintImage() {
    const rgba = imageData.data;
    for (let row = 0; row < H; row++) {
      for (let column = 0; column < W; column++) {
        const [r, g, b] = colour.falseColour(temperatures[colour.sensorPixelAt(column, row)]);
        const at = (row * W + column) * 4;
        rgba[at] = r;
        rgba[at + 1] = g;
        rgba[at + 2] = b;
        rgba[at + 3] = 255;
      }
    }
    imageContext.putImageData(imageData, 0, 0);
  }

  // Where the unturned image goes: its size before the turn, centred.
  function placement() {
    const sideways = view.quarterTurns % 2 === 1;
    const turnedW = sideways ? H : W;
    const turnedH = sideways ? W : H;
    let w = canvas.width;
    let h = canvas.height;
    if (view.keepAspect) {
      const scale = Math.min(canvas.width / turnedW, canvas.height / turnedH);
      w = turnedW * scale;
      h = turnedH * scale;
    }
    return { drawW: sideways ? h : w, drawH: sideways ? w : h };
  }

  function drawView() {
    const { drawW, drawH } = placement();
    context.setTransform(1, 0, 0, 1, 0, 0);
    context.fillStyle = '#000';
    context.fillRect(0, 0, canvas.width, canvas.height);
    context.imageSmoothingEnabled = false;
    context.translate(canvas.width / 2, canvas.height / 2);
    context.rotate((view.quarterTurns * Math.PI) / 2);
    context.drawImage(image, -drawW / 2, -drawH / 2, drawW, drawH);
    context.setTransform(1, 0, 0, 1, 0, 0);
  }

  // The sensor pixel under a canvas point, or -1 outside the image.
  function pixelAt(x, y) {
    const { drawW, drawH } = placement();
    let dx = x - canvas.width / 2;
    let dy = y - canvas.height / 2;
    for (let k = 0; k < view.quarterTurns; k++) {
      [dx, dy] = [dy, -dx]; // undo one clockwise quarter turn
    }
    const column = Math.floor(((dx + drawW / 2) / drawW) * W);
    const row = Math.floor(((dy + drawH / 2) / drawH) * H);
    if (column < 0 || column >= W || row < 0 || row >= H) {
      return -1;
    }
    return colour.sensorPixelAt(column, row);
  }

  function showHover() {
    const n = pointer ? pixelAt(pointer.x, pointer.y) : -1;
    if (n < 0) {
      ui.hover.textContent = '–';
      return;
    }
    const t = temperatures[n];
    const reading = Number.isFinite(t) ? `${t.toFixed(2)} °C` : 'no reading';
    ui.hover.textContent = `${reading} (row ${Math.floor(n / 32)}, column ${n % 32})`;
  }

  function showCaptions() {
    const { min, max } = colour.minMax(temperatures);
    ui.min.textContent = `Min:${min}°C`;
    ui.max.textContent = `Max:${max}°C`;
  }

  const arrivals = [];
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
    ui.fps.textContent = `${arrivals.length} frames/s`;
  }, 500);

  function onFrame(event) {
    let message;
    try {
      message = JSON.parse(event.data);
    } catch (e) {
      return;
    }
    const decoded = decodeTemperatures(message.to);
    if (!decoded) {
      return;
    }
    if (stats.lastSeq && message.seq > stats.lastSeq + 1) {
      stats.skipped += message.seq - stats.lastSeq - 1;
    }
    stats.lastSeq = message.seq;
    stats.received++;
    lastArrival = performance.now();
    countArrival(lastArrival);
    temperatures = decoded;
    ui.ambient.textContent =
      message.ambient === null ? 'no reading' : `${message.ambient.toFixed(2)} °C inside`;
    ui.state.textContent = 'live';
    paintImage();
    drawView();
    showCaptions();
    showHover();
  }

  // A stream that is open but brings no frames means the sensor is not answering.
  let lastArrival = 0;
  setInterval(() => {
    if (ui.state.textContent === 'live' && performance.now() - lastArrival > 2000) {
      ui.state.textContent = 'no frames from the sensor';
    }
  }, 500);

  function connect() {
    const source = new EventSource('/stream');
    source.onopen = () => {
      ui.state.textContent = 'waiting for the sensor';
    };
    source.onmessage = onFrame;
    source.onerror = () => {
      ui.state.textContent = source.readyState === EventSource.CLOSED ? 'closed' : 'reconnecting';
      if (source.readyState === EventSource.CLOSED) {
        // Too many clients or the server went away: try again later.
        setTimeout(connect, 5000);
      }
    };
  }

  function rotate() {
    view.quarterTurns = (view.quarterTurns + 1) % 4;
    stats.rotation = view.quarterTurns * 90;
    drawView();
    showHover();
  }

  function toggleAspect() {
    view.keepAspect = !view.keepAspect;
    stats.keepAspect = view.keepAspect;
    ui.aspect.setAttribute('aria-pressed', String(view.keepAspect));
    ui.aspect.textContent = view.keepAspect ? 'Keep aspect' : 'Fill';
    drawView();
    showHover();
  }

  canvas.addEventListener('pointermove', (event) => {
    const box = canvas.getBoundingClientRect();
    pointer = {
      x: ((event.clientX - box.left) * canvas.width) / box.width,
      y: ((event.clientY - box.top) * canvas.height) / box.height,
    };
    showHover();
  });
  canvas.addEventListener('pointerleave', () => {
    pointer = null;
    showHover();
  });
  ui.rotate.addEventListener('click', rotate);
  ui.aspect.addEventListener('click', toggleAspect);
  // The display's keys work wherever the focus is: r turns, space toggles the
  // aspect (and does not also press a focused button).
  document.addEventListener('keydown', (event) => {
    if (event.ctrlKey || event.altKey || event.metaKey) {
      return;
    }
    if (event.key === 'r') {
      rotate();
    } else if (event.key === ' ') {
      event.preventDefault();
      toggleAspect(); // held keys repeat, as on the display
    }
  });
  document.addEventListener('keyup', (event) => {
    if (event.key === ' ') {
      event.preventDefault();
    }
  });

  drawView();
  connect();
})();
