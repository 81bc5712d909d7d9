// Firefox for the browser tests (support.mjs): Debian's firefox-esr, driven over
// WebDriver BiDi by puppeteer-core, in a fresh profile that reaches nothing outside the
// machine by itself. Its pages wear the playwright-core methods that the tests use
// (firefox-page.mjs).
import { mkdtempSync, readdirSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { ownGroup } from '../../tools/lib/process-groups.mjs';
import { onPath } from './fixtures.mjs';
import { playwrightPage } from './firefox-page.mjs';

export const processName = /firefox/;

export function browserPath() {
  const found = onPath(['firefox-esr', 'firefox']);
  if (!found) throw new Error('no firefox-esr on PATH: install Debian\'s firefox-esr package (apt-get install -y firefox-esr)');
  return found;
}

let puppeteerModule;
async function puppeteer() {
  if (!puppeteerModule) {
    try {
      puppeteerModule = (await import('puppeteer-core')).default;
    } catch (err) {
      throw new Error('puppeteer-core is not installed: run `npm ci` in the repository root, then run the tests again' +
        ` (${err.message})`);
    }
  }
  return puppeteerModule;
}

// Added to puppeteer-core's own test profile, which already turns off updates, the
// health report, safe browsing, the add-on and blocklist services and speculative
// connections. Whatever the browser would still ask for by itself (telemetry, captive
// portal and connectivity checks, remote settings, DNS over HTTPS, prefetching) is
// turned off too, and anything that is not for the loopback address goes to a proxy
// that refuses every connection: the page's own requests never get that far (each is
// answered or refused through WebDriver BiDi, where the guard sees it), so whatever
// arrives there is the browser's and goes no further.
const PREFS = {
  'services.settings.server': 'data:,#remote-settings-dummy/v1',
  'network.proxy.type': 1,
  'network.proxy.http': '127.0.0.1',
  'network.proxy.http_port': 9,
  'network.proxy.ssl': '127.0.0.1',
  'network.proxy.ssl_port': 9,
  'network.proxy.share_proxy_settings': true,
  'network.proxy.no_proxies_on': '',
  'network.proxy.allow_hijacking_localhost': false,
  'network.captive-portal-service.enabled': false,
  'network.connectivity-service.enabled': false,
  'network.trr.mode': 5,
  'network.dns.disablePrefetch': true,
  'network.prefetch-next': false,
  'network.predictor.enabled': false,
  'network.http.http3.enable': false,
  'captivedetect.canonicalURL': '',
  'toolkit.telemetry.enabled': false,
  'toolkit.telemetry.unified': false,
  'toolkit.telemetry.archive.enabled': false,
  'toolkit.telemetry.server': '',
  'telemetry.fog.test.localhost_port': -1,
  'datareporting.usage.uploadEnabled': false,
  'browser.ping-centre.telemetry': false,
  'app.normandy.enabled': false,
  'app.shield.optoutstudies.enabled': false,
  'messaging-system.rsexperimentloader.enabled': false,
  'browser.region.update.enabled': false,
  'browser.region.network.url': '',
  'browser.safebrowsing.provider.google4.updateURL': '',
  'browser.safebrowsing.provider.mozilla.updateURL': '',
  'extensions.blocklist.enabled': false,
  'extensions.systemAddon.update.enabled': false,
  'media.gmp-manager.url': '',
  'media.gmp-gmpopenh264.enabled': false,
  'security.OCSP.enabled': 0,
  'security.remote_settings.crlite_filters.enabled': false,
  'browser.newtabpage.activity-stream.feeds.telemetry': false,
  'browser.newtabpage.activity-stream.telemetry': false,
  'browser.topsites.contile.enabled': false,
  'identity.fxaccounts.enabled': false,
};

// Firefox's environment. Its home is a folder in the test file's temporary folder, where
// what Firefox keeps beside its profiles (crash reports, pending pings, caches) goes and
// is removed with the rest. Remote settings, whose server is no preference of a release
// build without MOZ_REMOTE_SETTINGS_DEVTOOLS, read the empty stand-in that the profile
// names. The crash reporter that Firefox starts a minute after its start to send its
// pending pings fetches with curl, past the profile's proxy: the proxy variables give it
// the same refusing proxy.
function firefoxEnvironment() {
  const refuse = 'http://127.0.0.1:9';
  return {
    ...process.env,
    HOME: mkdtempSync(join(tmpdir(), 'home-')),
    MOZ_REMOTE_SETTINGS_DEVTOOLS: '1',
    ...Object.fromEntries(['http_proxy', 'https_proxy', 'all_proxy', 'HTTPS_PROXY', 'ALL_PROXY'].map((name) => [name, refuse])),
    no_proxy: '',
    NO_PROXY: '',
  };
}

// Firefox's crash helpers: processes that Firefox starts outside its process group and
// leaves to init, each watching the Firefox whose process id it is given, as
// { pid, group }.
export function crashHelpers(firefoxPid) {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const argv = readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0');
      if (!argv[0].endsWith('/crashhelper') || argv[1] !== String(firefoxPid)) continue;
      const fields = readFileSync(`/proc/${entry}/stat`, 'utf8').split(') ').at(-1).split(' ');
      found.push({ pid: Number(entry), group: Number(fields[2]) });
    } catch {
      // Gone meanwhile, or not ours to read.
    }
  }
  return found;
}

// puppeteer-core starts Firefox as the leader of a process group of its own, which is
// owned here as soon as it runs, and so are the groups of its crash helpers, which would
// otherwise outlive it for a moment. The ending of the test file is left to that
// ownership: puppeteer-core's own signal handlers would let a signal's test file carry on.
export async function launch() {
  const browser = await (await puppeteer()).launch({
    browser: 'firefox',
    executablePath: browserPath(),
    headless: true,
    extraPrefsFirefox: PREFS,
    env: firefoxEnvironment(),
    handleSIGINT: false,
    handleSIGTERM: false,
    handleSIGHUP: false,
  });
  const pid = browser.process().pid;
  ownGroup(pid);
  for (const { group } of crashHelpers(pid)) ownGroup(group);
  return browser;
}

// Each context's page opens in a window of its own, as playwright-core opens Chromium's:
// a tab behind another would be hidden, its timers and frames throttled. Firefox may
// discard the page that a new context is opening while another context is opened or
// closed beside it ("browsingContext.create: no such frame", seen a few times in a
// hundred on a busy machine): each browser opens and closes its contexts one at a time.
const lastChange = new WeakMap();
function oneAtATime(browser, fn) {
  const run = (lastChange.get(browser) || Promise.resolve()).then(fn);
  lastChange.set(browser, run.catch(() => {}));
  return run;
}

// A fresh context whose every request meets answer(url, headers): { continue },
// { fulfill: { status, headers, body } } or { abort }; onRequest, onResponse and onError
// hear of every request, response and page error.
export async function openContext(browser, { viewport, init, answer, onRequest, onResponse, onError }) {
  const [context, page] = await oneAtATime(browser, async () => {
    const made = await browser.createBrowserContext();
    try {
      return [made, await made.newPage({ type: 'window' })];
    } catch (err) {
      await made.close().catch(() => {});
      throw err;
    }
  });
  try {
    await page.setViewport(viewport);
    await page.setRequestInterception(true);
    page.on('request', (request) => {
      onRequest(request.url());
      // The media stack cancels requests freely (a new source, a seek); a late answer to
      // a cancelled request is no fault of the page.
      answer(request.url(), request.headers()).then((what) => {
        if (what.continue) return request.continue();
        if (what.fulfill) {
          const { status, headers, body } = what.fulfill;
          return request.respond({ status, headers, body });
        }
        return request.abort('blockedbyclient');
      }).catch(() => {});
    });
    page.on('response', (res) => {
      onResponse({ url: res.url(), status: res.status(), type: res.headers()['content-type'] });
    });
    page.on('pageerror', (e) => onError(`pageerror: ${e.message}`));
    page.on('console', (m) => { if (m.type() === 'error') onError(`console: ${m.text()}`); });
    if (init) await page.evaluateOnNewDocument(init);
    const facade = { cookies: () => context.cookies(), close: () => oneAtATime(browser, () => context.close()) };
    return { page: playwrightPage(page, facade), context: facade };
  } catch (err) {
    await context.close().catch(() => {});
    throw err;
  }
}
