// The service's stream, received off the page's main thread: the browser's
// reading of the Server-Sent Events (about 4 kB of text a frame, 60 times a
// second) and the frames' JSON and base64 cost this thread, not the one that
// draws. The page gets each frame's temperatures as a transferred array (no
// copy) and draws the newest at the next display refresh.
'use strict';

const PIXELS = 768;
const BASE64_LENGTH = (((PIXELS * 4 + 2) / 3) | 0) * 4;
const wire = new Uint8Array(PIXELS * 4);
const wireView = new DataView(wire.buffer);

let source = null;
let generation = 0; // the page's number for the stream, on every message

// {seq, subpage, ambient, values} of a frame event, or null when it is not one.
function decode(data) {
  let message;
  let text;
  try {
    message = JSON.parse(data);
    if (!message || !Number.isSafeInteger(message.seq) || typeof message.to !== 'string' || message.to.length !== BASE64_LENGTH) {
      return null;
    }
    text = atob(message.to);
  } catch (e) {
    return null;
  }
  if (text.length !== wire.length) {
    return null;
  }
  for (let n = 0; n < text.length; n++) {
    wire[n] = text.charCodeAt(n);
  }
  const values = new Float32Array(PIXELS);
  for (let n = 0; n < PIXELS; n++) {
    values[n] = wireView.getFloat32(n * 4, true);
  }
  return { seq: message.seq, subpage: message.subpage, ambient: typeof message.ambient === 'number' ? message.ambient : null, values };
}

function connect(url, number) {
  generation = number;
  if (source) {
    source.close();
  }
  source = new EventSource(url);
  const opened = source;
  source.onopen = () => postMessage({ type: 'open', generation });
  source.onmessage = (event) => {
    const frame = decode(event.data);
    if (frame) {
      postMessage({ type: 'frame', generation, frame }, [frame.values.buffer]);
    }
  };
  source.addEventListener('alarm', (event) => postMessage({ type: 'alarm', generation, data: event.data }));
  source.onerror = () => {
    if (opened === source) {
      postMessage({ type: 'error', generation, closed: source.readyState === EventSource.CLOSED });
    }
  };
}

onmessage = (event) => {
  if (event.data.type === 'connect') {
    connect(event.data.url, event.data.generation);
  }
};
