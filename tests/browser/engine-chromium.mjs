// Chromium for the browser tests (support.mjs): Debian's chromium, driven by
// playwright-core, whose pages are the ones the tests are written against.
import { readdirSync, readFileSync } from 'node:fs';

import { ownGroup } from '../../tools/lib/process-groups.mjs';
import { onPath } from './fixtures.mjs';

export const processName = /chromium/;

export function browserPath() {
  const found = onPath(['chromium', 'chromium-browser']);
  if (!found) throw new Error('no chromium on PATH: install Debian\'s chromium package (apt-get install -y chromium)');
  return found;
}

let playwrightModule;
async function playwright() {
  if (!playwrightModule) {
    try {
      playwrightModule = await import('playwright-core');
    } catch (err) {
      throw new Error('playwright-core is not installed: run `npm ci` in the repository root, then run the tests again' +
        ` (${err.message})`);
    }
  }
  return playwrightModule;
}

// The ids of this process's children.
function children() {
  const found = new Set();
  for (const task of readdirSync('/proc/self/task')) {
    for (const pid of readFileSync(`/proc/self/task/${task}/children`, 'utf8').split(' ').filter(Boolean)) {
      found.add(Number(pid));
    }
  }
  return found;
}

// playwright-core starts Chromium as the leader of a process group of its own, which
// is owned here as soon as it runs.
export async function launch() {
  const { chromium } = await playwright();
  const before = children();
  const browser = await chromium.launch({
    executablePath: browserPath(),
    args: [
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--no-first-run', '--disable-quic', '--disable-default-apps', '--disable-extensions',
    ],
  });
  for (const pid of children()) {
    if (before.has(pid)) continue;
    const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ').at(-1).split(' ');
    if (Number(fields[2]) === pid) ownGroup(pid);
  }
  return browser;
}

// A fresh context whose every request meets answer(url, headers): { continue },
// { fulfill: { status, headers, body } } or { abort }; onRequest, onResponse and onError
// hear of every request, response and page error.
export async function openContext(browser, { viewport, init, answer, onRequest, onResponse, onError }) {
  const context = await browser.newContext({ viewport });
  await context.route('**/*', async (route) => {
    const request = route.request();
    const what = await answer(request.url(), request.headers());
    // The media stack cancels requests freely (a new source, a seek); a late answer to a
    // cancelled request is no fault of the page.
    if (what.continue) return route.continue().catch(() => {});
    if (what.fulfill) return route.fulfill(what.fulfill).catch(() => {});
    return route.abort('blockedbyclient').catch(() => {});
  });
  context.on('request', (req) => onRequest(req.url()));
  context.on('response', (res) => {
    onResponse({ url: res.url(), status: res.status(), type: res.headers()['content-type'] });
  });
  if (init) await context.addInitScript(init);
  const page = await context.newPage();
  page.on('pageerror', (e) => onError(`pageerror: ${e.message}`));
  page.on('console', (m) => { if (m.type() === 'error') onError(`console: ${m.text()}`); });
  return { page, context };
}
