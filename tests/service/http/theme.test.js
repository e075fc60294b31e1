// The page's themes in Debian's Chromium against calvendra-web on the
// simulated sensor: the light (sunlight) theme chosen on the page and kept,
// the default following the system's colour-scheme and contrast wishes,
// every text on the page readable (contrast worked out from the colours the
// browser rendered) in both themes, and the picture's colours the same.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const h = require('./harness');

const PHONE = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 3, isMobile: true, hasTouch: true };
const WIDE = { viewport: { width: 1280, height: 800 } };

let browser;
let server;
let dir;
test.before(async () => {
  // A raised alarm (the gradient's 45 °C corner is over 40) and a clear one,
  // so the list, the banner and the alarm controls are on the page.
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'calvendra-theme-'));
  const config = path.join(dir, 'alarms.toml');
  fs.writeFileSync(
    config,
    ['[[alarm]]', 'name = "hot corner"', 'threshold_c = 40', '[[alarm]]', 'name = "fire"', 'threshold_c = 90', ''].join('\n'),
  );
  [browser, server] = await Promise.all([h.launchBrowser(), h.startServer('gradient:45:10', '', ['--config', config])]);
});
test.after(async () => {
  await Promise.all([browser && browser.close(), server && server.stop()]);
  fs.rmSync(dir, { recursive: true, force: true });
});

const themeOf = (page) => page.evaluate(() => document.documentElement.dataset.theme);

test('theme: Sunlight chosen on the page is kept in the stored settings and the address', async () => {
  const page = await h.openPage(browser, server.url, PHONE);
  assert.strictEqual(await themeOf(page), 'dark', 'a dark system gets the dark page');
  await page.locator('label:has(input[name="theme"][value="light"])').tap();
  assert.strictEqual(await themeOf(page), 'light');
  assert.match(page.url(), /[?&]theme=light/);
  const ground = await page.evaluate(() => getComputedStyle(document.documentElement).backgroundColor);
  assert.strictEqual(ground, 'rgb(255, 255, 255)');
  await page.goto(server.url); // no address settings: the stored ones
  await page.waitForFunction(() => window.calvendraStats.drawn >= 1);
  assert.strictEqual(await themeOf(page), 'light', 'kept after a reload');
  await page.locator('label:has(input[name="theme"][value="auto"])').tap();
  assert.strictEqual(await themeOf(page), 'dark');
  await h.closePage(page);
});

test('theme: by default it follows the system\'s colour scheme and contrast', async () => {
  const cases = [
    [{ colorScheme: 'dark' }, '', 'dark'],
    [{ colorScheme: 'light' }, '', 'light'],
    [{ colorScheme: 'dark', contrast: 'more' }, '', 'light'],
    [{ colorScheme: 'light' }, '?theme=dark', 'dark'],
    [{ colorScheme: 'dark' }, '?theme=light', 'light'],
    [{ colorScheme: 'dark' }, '?theme=bogus', 'dark'],
  ];
  for (const [media, query, expected] of cases) {
    const page = await h.openPage(browser, server.url + query, { ...WIDE, ...media });
    assert.strictEqual(await themeOf(page), expected, `${JSON.stringify(media)} ${query}`);
    await h.closePage(page);
  }
  // A change of the system's wish while the page is open.
  const page = await h.openPage(browser, server.url, WIDE);
  await page.emulateMedia({ colorScheme: 'light' });
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
  await h.closePage(page);
});

// Every visible text of the page (elements' own text, ::before and ::after
// contents, form controls' values) with its rendered colour over its
// rendered ground: the element's and its ancestors' background colours
// composed. What lies on the picture has its own backing; under that the
// picture may be any colour, so it is worked out over black and over white
// and the worse counts.
function lowContrasts(page) {
  return page.evaluate(() => {
    const parse = (text) => {
      const m = text.match(/rgba?\(([\d.]+),? ([\d.]+),? ([\d.]+)(?:,? \/?\s*([\d.]+))?\)/);
      return m ? [Number(m[1]), Number(m[2]), Number(m[3]), m[4] === undefined ? 1 : Number(m[4])] : null;
    };
    const over = (top, below) => [0, 1, 2].map((k) => top[k] * top[3] + below[k] * (1 - top[3]));
    const luminance = (rgb) => {
      const lin = rgb.map((v) => {
        const c = v / 255;
        return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * lin[0] + 0.7152 * lin[1] + 0.0722 * lin[2];
    };
    const ratio = (a, b) => {
      const [l1, l2] = [luminance(a), luminance(b)].sort((x, y) => y - x);
      return (l1 + 0.05) / (l2 + 0.05);
    };
    const view = document.getElementById('view');
    // The grounds an element's text may stand on.
    const grounds = (element) => {
      const layers = [];
      let base = null;
      for (let e = element; e; e = e.parentElement) {
        if (e === view) {
          break; // the picture under the backings
        }
        const bg = parse(getComputedStyle(e).backgroundColor);
        if (bg && bg[3] > 0) {
          layers.push(bg);
          if (bg[3] === 1) {
            base = [bg.slice(0, 3)];
            break;
          }
        }
      }
      if (!base) {
        base = view.contains(element)
          ? [[0, 0, 0], [255, 255, 255]]
          : [parse(getComputedStyle(document.documentElement).backgroundColor).slice(0, 3)];
      }
      return base.map((b) => layers.reduceRight((below, layer) => over(layer, below), b));
    };
    const found = [];
    const check = (element, what, colourText) => {
      const colour = parse(colourText);
      for (const ground of grounds(element)) {
        const rgb = over(colour, ground);
        const r = ratio(rgb, ground);
        found.push({ what, r });
      }
    };
    const name = (e) => e.id || e.className || e.tagName.toLowerCase();
    for (const element of document.querySelectorAll('body *')) {
      if (!element.checkVisibility({ visibilityProperty: true }) || element.closest('[hidden]')) {
        continue;
      }
      const style = getComputedStyle(element);
      const ownText = [...element.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
      const valueText = /^(INPUT|SELECT)$/.test(element.tagName) && element.type !== 'checkbox' && element.type !== 'radio';
      if (ownText || valueText) {
        check(element, `${name(element)} "${(element.textContent || element.value).trim().slice(0, 30)}"`, style.color);
      }
      for (const pseudo of ['::before', '::after']) {
        const p = getComputedStyle(element, pseudo);
        if (p.content && p.content !== 'none' && p.content !== 'normal' && p.content.replace(/["'\s]/g, '')) {
          check(element, `${name(element)}${pseudo} ${p.content}`, p.color);
        }
      }
    }
    return { checked: found.length, low: found.filter((f) => f.r < 4.5).map((f) => `${f.what}: ${f.r.toFixed(2)}:1`) };
  });
}

test('theme: every text readable (at least 4.5:1) in both themes, the picture\'s colours unchanged', async () => {
  // Everything the page can show at once: spots, a region, a line and its
  // plot, the held maximum, an isotherm and both range signs, the alarms.
  const query = '?spot=12.5,16.5;4.5,4.5&region=4,12,6,20&line=2.0,2.0,20.0,30.0&tool=line&hold=1&iso=30&range=manual&low=20&high=30';
  for (const options of [PHONE, WIDE]) {
    const page = await h.openPage(browser, server.url + query, options);
    await page.waitForFunction(() => document.querySelector('#alarms li.active') && !document.getElementById('bar-over').hidden);
    await page.keyboard.press('f'); // frozen: the same frame in both themes
    await h.waitDrawn(page);
    const picture = () => page.evaluate(() => {
      const c = document.getElementById('thermal');
      return Array.from(c.getContext('2d').getImageData(0, 0, c.width, c.height).data.filter((_, k) => k % 97 === 0));
    });
    const darkPicture = await picture();
    for (const theme of ['dark', 'light']) {
      await page.locator(`label:has(input[name="theme"][value="${theme}"])`).click();
      await page.waitForTimeout(300); // the read-outs' next refresh
      await h.waitDrawn(page);
      assert.strictEqual(await themeOf(page), theme);
      const { checked, low } = await lowContrasts(page);
      assert.ok(checked > 60, `texts found: ${checked}`);
      assert.deepStrictEqual(low, [], `${theme} theme at ${options.viewport.width} px: texts under 4.5:1`);
    }
    assert.deepStrictEqual(await picture(), darkPicture, 'the false colours do not follow the theme');
    await h.closePage(page);
  }
});
