// Measures the page's main-thread time per frame in Debian's Chromium at the
// sensor's full frame rate (simulated sensor, lively scene), for each display
// mode: the renderer main thread's time from a Chromium trace (every
// top-level task: events, script, style, layout, paint, canvas), processor
// and wall-clock, and the part spent in the page's own frame code (decoding
// and drawing, by the Performance API; wall-clock). Not a test: it prints
// numbers for docs/web.md.
//   node measure_main_thread.js [seconds per mode, default 5]
'use strict';
const h = require('./harness');

const seconds = Number(process.argv[2] || 5);
const MODES = ['raw', 'bilinear', 'bicubic'];

// Time of the page's main thread in a trace: the outermost top-level tasks
// of the thread named CrRendererMain that ran the page, as wall-clock time
// (dur; includes waiting for a core on a loaded machine) and as the thread's
// own processor time (tdur).
function mainThreadMs(trace) {
  const events = JSON.parse(trace.toString('utf8')).traceEvents;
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

async function measure(browser, url, mode) {
  const page = await h.openPage(browser, `${url}?display=${mode}&spot=12.5,16.5&region=4,12,6,20`);
  await page.waitForTimeout(1500); // compiled, canvas sized, steady state
  const before = await page.evaluate(() => ({ ...window.calvendraStats, at: performance.now() }));
  await browser.startTracing(page, { categories: ['toplevel', '__metadata'] });
  await page.waitForTimeout(seconds * 1000);
  const trace = await browser.stopTracing();
  const after = await page.evaluate(() => ({ ...window.calvendraStats, at: performance.now() }));
  const size = await h.canvasSize(page);
  await h.closePage(page);
  const frames = after.received - before.received;
  const draws = after.drawn - before.drawn;
  const windowMs = after.at - before.at;
  const busy = mainThreadMs(trace);
  return {
    mode,
    canvas: `${size.width}x${size.height}`,
    framesPerSecond: ((frames * 1000) / windowMs).toFixed(1),
    drawsPerSecond: ((draws * 1000) / windowMs).toFixed(1),
    mainCpuMsPerFrame: (busy.cpu / frames).toFixed(2),
    mainWallMsPerFrame: (busy.wall / frames).toFixed(2),
    pageCodeMsPerFrame: ((after.frameMs - before.frameMs) / frames).toFixed(2),
    mainThreadCpu: `${((100 * busy.cpu) / windowMs).toFixed(1)} %`,
  };
}

(async () => {
  const [browser, server] = await Promise.all([h.launchBrowser(), h.startServer('lively')]);
  try {
    const rows = [];
    for (const mode of MODES) {
      rows.push(await measure(browser, server.url, mode));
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
