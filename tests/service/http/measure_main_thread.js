// Measures the page's cost in Debian's Chromium at the sensor's full frame
// rate (simulated sensor, lively scene, a spot, a region and the extremes
// marked), for each display mode, in two set-ups:
//   desktop  1280x800: the renderer main thread's time per frame from a
//            Chromium trace (every top-level task: events, script, style,
//            layout, paint, canvas), processor and wall-clock, and the part
//            spent in the page's own frame code (Performance API);
//   phone    390x844 at 3 device pixels per CSS pixel, touch, the main thread
//            slowed 4 times (Chromium's CPU throttling): the share of the
//            frames it could show that reached the screen, i.e. frames the
//            display compositor drew (Display::FrameDisplayed) over the
//            smaller of frames received and display refreshes (BeginFrame);
//            only drawings that carried a new frame of the page count.
// Not a test: it prints numbers for docs/web.md.
//   node measure_main_thread.js [seconds per mode, default 5] [desktop|phone|both]
'use strict';
const h = require('./harness');

const seconds = Number(process.argv[2] || 5);
const which = process.argv[3] || 'both';
const MODES = ['raw', 'bilinear', 'bicubic'];
const SETUPS = {
  desktop: { options: { viewport: { width: 1280, height: 800 } }, throttle: 1, categories: ['toplevel', '__metadata'] },
  phone: {
    options: { viewport: { width: 390, height: 844 }, deviceScaleFactor: 3, isMobile: true, hasTouch: true },
    throttle: 4,
    // The display compositor's frames (viz) and the refreshes (cc's BeginFrame).
    categories: ['toplevel', '__metadata', 'viz', 'cc', 'disabled-by-default-devtools.timeline.frame'],
  },
};

// Time of the page's main thread in a trace: the outermost top-level tasks
// of the thread named CrRendererMain that ran the page, as wall-clock time
// (dur; includes waiting for a core on a loaded machine) and as the thread's
// own processor time (tdur).
function mainThreadMs(events) {
  const mains = events.filter((e) => e.name === 'thread_name' && e.args.name === 'CrRendererMain');
  let best = { wall: 0, cpu: 0 };
  for (const main of mains) {
    const tasks = events
      .filter((e) => e.pid === main.pid && e.tid === main.tid && e.ph === 'X' && e.cat.includes('toplevel') && e.dur)
      .sort((a, b) => a.ts - b.ts);
    let wall = 0;
    let cpu = 0;
    let end = -Infinity;
    for (const task of tasks) {
      if (task.ts >= end) {
        wall += task.dur;
        cpu += task.tdur || 0;
        end = task.ts + task.dur;
      }
    }
    if (wall > best.wall * 1000) {
      best = { wall: wall / 1000, cpu: cpu / 1000 };
    }
  }
  return best;
}

const count = (events, name) => events.filter((e) => e.name === name).length;

// Frames the display compositor drew that carried a new frame of the page's
// own: a drawing counts when the renderer's surface (the one activated most)
// took a frame since the one before. A canvas that sends its pixels on its
// own (desynchronized) makes drawings of its own, which are not counted.
function displayedPageFrames(events) {
  const activations = events.filter((e) => e.name === 'Surface::ActivateFrame' && e.args && e.args.SurfaceId);
  const sinkOf = (e) => e.args.SurfaceId.replace(/LocalSurfaceId.*/, '');
  const perSink = new Map();
  for (const e of activations) {
    perSink.set(sinkOf(e), (perSink.get(sinkOf(e)) || 0) + 1);
  }
  const page = [...perSink.entries()].sort((a, b) => b[1] - a[1])[0];
  const pageFrames = page ? activations.filter((e) => sinkOf(e) === page[0]) : [];
  const timeline = events
    .filter((e) => e.name === 'Display::FrameDisplayed')
    .concat(pageFrames)
    .sort((a, b) => a.ts - b.ts);
  let fresh = false;
  let shown = 0;
  for (const e of timeline) {
    if (e.name === 'Display::FrameDisplayed') {
      shown += fresh;
      fresh = false;
    } else {
      fresh = true;
    }
  }
  return shown;
}

async function measure(browser, url, setupName, mode) {
  const setup = SETUPS[setupName];
  const page = await h.openPage(browser, `${url}?display=${mode}&spot=12.5,16.5&region=4,12,6,20`, setup.options);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Emulation.setCPUThrottlingRate', { rate: setup.throttle });
  await page.waitForTimeout(1500); // compiled, canvas sized, steady state
  const before = await page.evaluate(() => ({ ...window.calvendraStats, at: performance.now() }));
  await browser.startTracing(page, { categories: setup.categories });
  await page.waitForTimeout(seconds * 1000);
  const trace = await browser.stopTracing();
  const after = await page.evaluate(() => ({ ...window.calvendraStats, at: performance.now() }));
  await cdp.send('Emulation.setCPUThrottlingRate', { rate: 1 });
  const size = await h.canvasSize(page);
  await h.closePage(page);
  const events = JSON.parse(trace.toString('utf8')).traceEvents;
  const frames = after.received - before.received;
  const draws = after.drawn - before.drawn;
  const windowMs = after.at - before.at;
  const busy = mainThreadMs(events);
  const refreshes = count(events, 'BeginFrame');
  const displayed = displayedPageFrames(events);
  const showable = Math.min(frames, refreshes);
  return {
    setup: setupName,
    mode,
    canvas: `${size.width}x${size.height}`,
    framesPerSecond: ((frames * 1000) / windowMs).toFixed(1),
    drawsPerSecond: ((draws * 1000) / windowMs).toFixed(1),
    refreshesPerSecond: ((refreshes * 1000) / windowMs).toFixed(1),
    shown: showable ? `${((100 * displayed) / showable).toFixed(0)} %` : '–',
    mainCpuMsPerFrame: (busy.cpu / frames).toFixed(2),
    mainWallMsPerFrame: (busy.wall / frames).toFixed(2),
    pageCodeMsPerFrame: ((after.frameMs - before.frameMs) / frames).toFixed(2),
  };
}

(async () => {
  const [browser, server] = await Promise.all([h.launchBrowser(), h.startServer('lively')]);
  try {
    const rows = [];
    for (const setup of which === 'both' ? Object.keys(SETUPS) : [which]) {
      for (const mode of MODES) {
        rows.push(await measure(browser, server.url, setup, mode));
      }
    }
    console.table(rows);
  } finally {
    await browser.close();
    await server.stop();
  }
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
