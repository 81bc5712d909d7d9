// A puppeteer-core page (Firefox over WebDriver BiDi) with the playwright-core Page
// methods that the browser tests use, so that one set of tests runs in both engines.
// Each method does what playwright-core's does for these tests: an action finds its
// element (waiting for it as playwright-core does), trusted input goes through the
// driver (clicks, keys, chosen files), and the rest happens in the page.
//
// Selectors are CSS, plus playwright-core's :text-is("...") at the end of one: the
// elements of the CSS before it whose text, trimmed and with runs of blanks as one, is
// exactly the given text.
const TEXT_IS = /^(.*?):text-is\((["'])(.*)\2\)$/;
const FIND_BOUND = 10000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function findAll(page, selector) {
  const m = TEXT_IS.exec(selector);
  if (!m) return page.$$(selector);
  const list = await page.evaluateHandle((base, text) => [...document.querySelectorAll(base || '*')]
    .filter((e) => e.textContent.trim().replace(/\s+/g, ' ') === text), m[1], m[3]);
  const props = await list.getProperties();
  await list.dispose();
  return [...props.values()].map((p) => p.asElement()).filter(Boolean);
}

// The first element that the selector matches, once there is one.
async function find(page, selector) {
  const started = Date.now();
  for (;;) {
    const [first, ...rest] = await findAll(page, selector);
    await Promise.all(rest.map((h) => h.dispose()));
    if (first) return first;
    if (Date.now() - started > FIND_BOUND) {
      throw new Error(`no element matches ${selector} within ${FIND_BOUND} ms (waited ${Date.now() - started} ms)`);
    }
    await sleep(50);
  }
}

async function onElement(page, selector, fn) {
  const handle = await find(page, selector);
  try {
    return await fn(handle);
  } finally {
    await handle.dispose().catch(() => {});
  }
}

// Chooses options as playwright-core's selectOption does: by value or label (a string),
// or by { value, label, index }; then the select hears input and change.
function chooseOptions(select, wanted) {
  const matches = (o, w) => (typeof w === 'string' ? o.value === w || o.label === w
    : (w.value === undefined || o.value === w.value) && (w.label === undefined || o.label === w.label) &&
      (w.index === undefined || o.index === w.index));
  const chosen = wanted.map((w) => {
    const found = [...select.options].find((o) => matches(o, w));
    if (!found) throw new Error(`no option ${JSON.stringify(w)}`);
    return found;
  });
  for (const o of select.options) o.selected = chosen.includes(o);
  select.dispatchEvent(new Event('input', { bubbles: true }));
  select.dispatchEvent(new Event('change', { bubbles: true }));
  return chosen.map((o) => o.value);
}

// Polls fn(arg) in the page at every frame until it holds, for at most `bound` ms. The
// loop is the page's own and uses no timer of the page's: puppeteer-core's waitForFunction
// would, and a test that records the page's timers would count them.
async function waitForFunction(page, fn, arg, bound) {
  const source = typeof fn === 'function' ? fn.toString() : `() => (${fn})`;
  const held = await page.evaluate(async (src, a, ms) => {
    const predicate = (0, eval)(`(${src})`);
    const end = performance.now() + ms;
    for (;;) {
      if (await predicate(a)) return true;
      if (performance.now() > end) return false;
      await new Promise((next) => requestAnimationFrame(next));
    }
  }, source, arg, bound);
  if (!held) throw new Error(`timed out after ${bound} ms`);
}

const WAIT_UNTIL = { load: 'load', domcontentloaded: 'domcontentloaded', networkidle: 'networkidle0', commit: 'load' };
const navOptions = (opts = {}) => ({ timeout: opts.timeout ?? 30000, waitUntil: WAIT_UNTIL[opts.waitUntil || 'load'] });

export function playwrightPage(page, context) {
  const self = {
    evaluate: (fn, arg) => page.evaluate(fn, arg),
    evaluateHandle: (fn, arg) => page.evaluateHandle(fn, arg),
    waitForFunction: (fn, arg, opts = {}) => waitForFunction(page, fn, arg, opts.timeout ?? 30000),
    waitForTimeout: (ms) => sleep(ms),
    waitForSelector: (selector, opts = {}) =>
      page.waitForFunction((s) => document.querySelector(s) !== null, { timeout: opts.timeout ?? 30000 }, selector),
    $eval: (selector, fn, arg) => onElement(page, selector, (h) => h.evaluate(fn, arg)),
    async $$eval(selector, fn, arg) {
      if (!TEXT_IS.test(selector)) return page.$$eval(selector, fn, arg);
      const handles = await findAll(page, selector);
      const list = await page.evaluateHandle((...els) => els, ...handles);
      try {
        return await list.evaluate(fn, arg);
      } finally {
        await Promise.all([list, ...handles].map((h) => h.dispose()));
      }
    },
    click: (selector) => onElement(page, selector, (h) => h.click()),
    hover: (selector) => onElement(page, selector, (h) => h.hover()),
    focus: (selector) => onElement(page, selector, (h) => h.focus()),
    async press(selector, key) {
      await onElement(page, selector, (h) => h.focus());
      await page.keyboard.press(key);
    },
    // playwright-core types the text into the focused field as one insertion, which the
    // field hears as one input event; so does this.
    fill: (selector, text) => onElement(page, selector, (h) => h.evaluate((el, value) => {
      el.focus();
      el.value = value;
      el.dispatchEvent(new Event('input', { bubbles: true }));
    }, text)),
    selectOption: (selector, values) => onElement(page, selector, (h) => h.evaluate(chooseOptions, [values].flat())),
    setInputFiles: (selector, files) => onElement(page, selector, (h) => h.uploadFile(...[files].flat())),
    textContent: (selector) => onElement(page, selector, (h) => h.evaluate((el) => el.textContent)),
    innerText: (selector) => onElement(page, selector, (h) => h.evaluate((el) => el.innerText)),
    inputValue: (selector) => onElement(page, selector, (h) => h.evaluate((el) => el.value)),
    getAttribute: (selector, name) => onElement(page, selector, (h) => h.evaluate((el, n) => el.getAttribute(n), name)),
    locator: (selector) => locator(self, page, selector),
    goto: (url, opts) => page.goto(url, navOptions(opts)),
    reload: (opts) => page.reload(navOptions(opts)),
    url: () => page.url(),
    title: () => page.title(),
    content: () => page.content(),
    screenshot: async (opts = {}) => Buffer.from(await page.screenshot(opts)),
    viewportSize: () => page.viewport(),
    setViewportSize: (size) => page.setViewport(size),
    keyboard: page.keyboard,
    mouse: page.mouse,
    context: () => context,
    close: () => page.close(),
  };
  return self;
}

// playwright-core's locator, for one selector: the page's methods on that selector.
function locator(self, page, selector) {
  return {
    click: () => self.click(selector),
    hover: () => self.hover(selector),
    focus: () => self.focus(selector),
    press: (key) => self.press(selector, key),
    fill: (text) => self.fill(selector, text),
    selectOption: (values) => self.selectOption(selector, values),
    setInputFiles: (files) => self.setInputFiles(selector, files),
    textContent: () => self.textContent(selector),
    innerText: () => self.innerText(selector),
    inputValue: () => self.inputValue(selector),
    getAttribute: (name) => self.getAttribute(selector, name),
    evaluate: (fn, arg) => self.$eval(selector, fn, arg),
    evaluateAll: (fn, arg) => self.$$eval(selector, fn, arg),
    count: async () => {
      const handles = await findAll(page, selector);
      await Promise.all(handles.map((h) => h.dispose()));
      return handles.length;
    },
  };
}
