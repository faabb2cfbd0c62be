// Serves app/pages from 127.0.0.1 under the same Content-Security-Policy the shell uses (own origin
// only), drives Debian's Chromium through playwright-core, and stands in for the native bridge.
import { createServer } from 'node:http';
import { readFile, mkdir } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { after, before } from 'node:test';

const { chromium } = await import('playwright-core').catch((err) => {
  throw new Error(`playwright-core is not installed: run "npm ci" in ${path.dirname(fileURLToPath(import.meta.url))} (scripts/test.sh does)`, { cause: err });
});

const PAGES_DIR = fileURLToPath(new URL('../../pages/', import.meta.url));
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
const CSP = "default-src 'self'; base-uri 'none'; form-action 'none'";

export const ARTIFACT_DIR = process.env.DICTOVA_ARTIFACT_DIR ?? path.join(tmpdir(), 'dictova-page-artifacts');

async function startServer() {
  const server = createServer(async (req, res) => {
    const name = path.basename(new URL(req.url, 'http://x').pathname);
    // Chromium asks for an icon on its own; the shell has none to give either.
    if (name === 'favicon.ico') return res.writeHead(204).end();
    const type = TYPES[path.extname(name)];
    try {
      if (!type) throw new Error('not a page file');
      const body = await readFile(path.join(PAGES_DIR, name));
      res.writeHead(200, { 'Content-Type': `${type}; charset=utf-8`, 'Content-Security-Policy': CSP });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, origin: `http://127.0.0.1:${server.address().port}` };
}

function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.DICTOVA_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

const BRIDGE_SCRIPT = await readFile(path.join(PAGES_DIR, 'bridge.js'), 'utf8');

// The stand-in for the native side of the bridge: the page's real `window.dictova` (bridge.js,
// injected as the shell injects it) posts its JSON messages here. Records every call and answers
// from `answers`, a map from command name to {ok: value} or {err: text}, or a list of those used one
// per call (the last one repeats), encoded as the shell encodes its replies. `hold: true` keeps a
// call pending until the test releases it.
function installNativeStub(answers) {
  const stub = { calls: [], answers, held: [] };
  window.__stub = stub;
  const reply = (answer) => JSON.stringify('err' in answer ? { ok: false, error: answer.err } : { ok: true, value: answer.ok ?? null });
  window.webkit = {
    messageHandlers: {
      dictova: {
        postMessage(message) {
          const { name, args } = JSON.parse(message);
          stub.calls.push({ name, args });
          let answer = stub.answers[name];
          if (Array.isArray(answer)) answer = answer.length > 1 ? answer.shift() : answer[0];
          if (!answer) return Promise.resolve(reply({ err: `no answer for ${name}` }));
          if (!answer.hold) return Promise.resolve(reply(answer));
          return new Promise((resolve) => stub.held.push(() => resolve(reply(answer))));
        },
      },
    },
  };
}

// One server and one browser for a test file; each test opens its own pages in fresh contexts.
export function pagesUnderTest() {
  const env = {};
  before(async () => {
    Object.assign(env, await startServer());
    env.browser = await launchBrowser();
  });
  after(async () => {
    await env.browser?.close();
    env.server?.close();
  });
  return env;
}

export async function openPage({ browser, origin }, file, { answers, clockAt, ...contextOptions }) {
  const context = await browser.newContext({ viewport: { width: 560, height: 640 }, ...contextOptions });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  page.on('console', (msg) => {
    if (msg.type() === 'error' || msg.type() === 'warning') problems.push(`console ${msg.type()}: ${msg.text()}`);
  });
  page.on('request', (req) => {
    if (!req.url().startsWith(origin)) problems.push(`request outside the pages: ${req.url()}`);
  });
  await page.addInitScript(installNativeStub, answers);
  await page.addInitScript({ content: BRIDGE_SCRIPT });
  if (clockAt) {
    // A paused clock: page timers and animation frames run only when the test says so.
    await page.clock.install({ time: clockAt });
    await page.clock.pauseAt(new Date(clockAt.getTime() + 1000));
  }
  await page.goto(`${origin}/${file}`);
  const ui = {
    page,
    // Replaces the answers for the next calls.
    answer: (more) => page.evaluate((m) => Object.assign(window.__stub.answers, m), more),
    calls: (name) => page.evaluate((n) => window.__stub.calls.filter((c) => !n || c.name === n), name),
    release: () => page.evaluate(() => window.__stub.held.splice(0).forEach((go) => go())),
    text: (sel) => page.locator(sel).evaluate((el) => el.textContent),
    // Fails the test on script errors, CSP violations and network requests outside the pages.
    async close() {
      await context.close();
      assert.deepEqual(problems, []);
    },
  };
  return ui;
}

export async function screenshot(page, name) {
  await mkdir(ARTIFACT_DIR, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACT_DIR, `${name}.png`), fullPage: true });
}

export function css(page, selector, property) {
  return page.locator(selector).first().evaluate((el, p) => getComputedStyle(el).getPropertyValue(p), property);
}
