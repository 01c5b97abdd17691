// The inbox page in a real browser: Debian's Chromium driven by playwright-core
// against the receive-server fixture (named "<b>&", with a password). Files go in
// over HTTP; the page must list them newest first, show every name as typed, show
// previews, download each file intact and reload only when the inbox changes. The
// page's 4 s poll runs on Playwright's clock, never on real waiting. Screenshots in
// both colour schemes go to the build folder.
import { chromium } from 'playwright-core';
import { endBrowserGroups } from './browser_groups.mjs';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const fixture = process.env.MV_FIXTURE_RECEIVE_SERVER_WEB;
const buildDir = process.env.MV_BUILD_DIR;
assert.ok(fixture && buildDir, 'run by ctest: MV_FIXTURE_RECEIVE_SERVER_WEB and MV_BUILD_DIR are set');
const value = (key) => readFileSync(join(fixture, key), 'utf8').trim();
const base = `http://127.0.0.1:${value('port')}`;
const credentials = { username: value('user'), password: value('password') };
const authorization = 'Basic ' + Buffer.from(`${credentials.username}:${credentials.password}`).toString('base64');
const deviceName = value('name');

const hostile = `<img src=x onerror=alert(1)> "q" & 'y'.jpg`;
const chromiumArgs = ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

const scratch = mkdtempSync(join(tmpdir(), 'mv-web-files-'));
const profile = mkdtempSync(join(tmpdir(), 'mv-web-chromium-'));
const screens = join(buildDir, 'test-screens');
let context;

// Outside programs: one that fails, is killed or runs past its time throws, and so
// fails the test.
function ffmpeg(...args) {
  execFileSync('ffmpeg', ['-y', '-loglevel', 'error', ...args], { timeout: 60000, killSignal: 'SIGKILL' });
}

// b3sum's digest of a file; anything but one line of 64 hex digits fails the test, so
// that two failed runs never compare equal.
function b3sum(file) {
  const out = execFileSync('b3sum', ['--no-names', file], { timeout: 60000, killSignal: 'SIGKILL' }).toString();
  if (!/^[0-9a-f]{64}\n$/.test(out))
    throw new Error(`b3sum printed ${JSON.stringify(out.slice(0, 200))} for ${file}, not one digest`);
  return out.trim();
}

async function upload(path, file) {
  const answer = await fetch(`${base}/api/upload?path=${encodeURIComponent(path)}`, {
    method: 'POST',
    headers: { authorization, 'x-velle-name': 'Browser test' },
    body: readFileSync(file),
  });
  assert.equal(answer.status, 201, `upload of ${path}`);
  return (await answer.json()).path;
}

async function cleanUp() {
  if (context) {
    let timer;
    const late = new Promise((done) => { timer = setTimeout(done, 10000); });
    await Promise.race([context.close().catch(() => {}), late]);
    clearTimeout(timer);
  }
  endBrowserGroups(profile);
  rmSync(profile, { recursive: true, force: true });
  rmSync(scratch, { recursive: true, force: true });
}

// Counts the page's successful polls of /api/count, and waits for a number of them.
function countPolls(page) {
  let polls = 0;
  const waiting = [];
  page.on('response', (response) => {
    if (new URL(response.url()).pathname !== '/api/count' || response.status() !== 200) return;
    polls += 1;
    for (const w of waiting.filter((w) => polls >= w.n)) w.done();
  });
  return {
    get count() { return polls; },
    reach(n) { return new Promise((done) => { if (polls >= n) done(); else waiting.push({ n, done }); }); },
  };
}

async function cardNames(page) {
  return page.locator('.card .name').allTextContents();
}

// Screenshots in both colour schemes, with the pointer off the cards.
async function screenshots(page, name) {
  mkdirSync(screens, { recursive: true });
  await page.mouse.move(0, 0);
  const backgrounds = [];
  for (const scheme of ['dark', 'light']) {
    await page.emulateMedia({ colorScheme: scheme });
    backgrounds.push(await page.evaluate(() => getComputedStyle(document.body).backgroundColor));
    await page.screenshot({ path: join(screens, `${name}-${scheme}.png`), fullPage: true });
  }
  await page.emulateMedia({ colorScheme: null });
  assert.notEqual(backgrounds[0], backgrounds[1], 'a light variant of the page');
}

// Moves the page's clock by `ms` and waits for the reload that the inbox's change causes.
async function reloadAfter(page, ms) {
  const reloaded = page.waitForEvent('load');
  await page.clock.runFor(ms);
  await reloaded;
}

async function main() {
  const photo = join(scratch, 'photo.jpg');
  const clip = join(scratch, 'clip.mp4');
  const odd = join(scratch, 'odd.jpg');
  const later = join(scratch, 'later.jpg');
  ffmpeg('-f', 'lavfi', '-i', 'testsrc=size=640x480', '-frames:v', '1', photo);
  ffmpeg('-f', 'lavfi', '-i', 'testsrc=duration=1:size=160x120:rate=10', '-c:v', 'mpeg4', clip);
  ffmpeg('-f', 'lavfi', '-i', 'smptebars=size=480x480', '-frames:v', '1', odd);
  ffmpeg('-f', 'lavfi', '-i', 'testsrc2=size=400x300', '-frames:v', '1', later);

  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    args: chromiumArgs,
    httpCredentials: credentials,
    acceptDownloads: true,
  });
  const page = context.pages()[0] ?? (await context.newPage());
  // Every wait below is for an event (a load, a download, a response); the time-out
  // only bounds a hang, with room for a machine busy with other work.
  page.setDefaultTimeout(90000);
  const dialogs = [];
  page.on('dialog', (dialog) => {
    dialogs.push(dialog.message());
    dialog.dismiss().catch(() => {});
  });
  let navigations = 0;
  page.on('framenavigated', (frame) => { if (frame === page.mainFrame()) navigations += 1; });
  const polls = countPolls(page);

  // The page's timers run only when the test moves the clock.
  const start = new Date('2024-03-07T14:05:00Z');
  await page.clock.install({ time: start });
  await page.clock.pauseAt(new Date(start.getTime() + 1000));
  const first = await page.goto(`${base}/`);
  assert.equal(first.status(), 200);
  assert.equal(first.headers()['content-type'], 'text/html; charset=utf-8');

  // The empty inbox, under the device's name as typed.
  assert.equal(deviceName, '<b>&');
  assert.equal(await page.title(), '<b>& · Murnavelle');
  assert.equal(await page.locator('h1').textContent(), '<b>&');
  assert.equal(await page.locator('header b, h1 *').count(), 0);
  assert.equal(await page.locator('#count').textContent(), '0 FILES · 0 B');
  assert.equal(await page.locator('#empty h2').textContent(), 'Nothing received yet');
  assert.equal(await page.locator('#bar').count(), 0);
  assert.equal(await page.locator('.card').count(), 0);
  await screenshots(page, 'inbox-empty');

  // Files arrive over HTTP; the next poll reloads the page.
  assert.equal(await upload('2024/photo.jpg', photo), '2024/photo.jpg');
  assert.equal(await upload('clip.mp4', clip), 'clip.mp4');
  assert.equal(await upload(hostile, odd), hostile);
  await reloadAfter(page, 4000);
  assert.equal(navigations, 2);

  // Every name shows as typed, and nothing of it runs.
  assert.match(await page.locator('#count').textContent(), /^3 FILES · \d+(\.\d)? (B|KB|MB)$/);
  assert.equal(await page.locator('#empty').count(), 0);
  assert.equal(await page.locator('#bar').count(), 1);
  assert.deepEqual(await cardNames(page), [hostile, 'clip.mp4', 'photo.jpg'], 'newest first');
  assert.deepEqual(await page.locator('.card .name').evaluateAll((names) => names.map((n) => n.title)),
    [hostile, 'clip.mp4', '2024/photo.jpg']);
  assert.equal(await page.locator('img[src="x"]').count(), 0);
  assert.equal(await page.locator('img').count(), 2, 'the two previews and no other picture');
  assert.equal(await page.locator('.card').nth(1).locator('.play').textContent(), '▶');

  // Previews are the files themselves, decoded by the browser.
  const widths = await page.locator('.card img').evaluateAll(
    (images) => Promise.all(images.map((image) => image.decode().then(() => image.naturalWidth))));
  assert.deepEqual(widths, [480, 640]);
  await screenshots(page, 'inbox');

  // A click saves the file as it was sent, under its own name (the browser makes its
  // own choice for characters a file name cannot hold).
  for (const [index, file, filename] of [[2, photo, 'photo.jpg'], [1, clip, 'clip.mp4'], [0, odd, null]]) {
    const downloading = page.waitForEvent('download');
    await page.locator('.card').nth(index).click();
    const download = await downloading;
    if (filename) assert.equal(download.suggestedFilename(), filename);
    const saved = join(scratch, `download-${index}`);
    await download.saveAs(saved);
    assert.equal(b3sum(saved), b3sum(file), `download of card ${index}`);
  }
  assert.equal(navigations, 2, 'a download does not leave the page');

  // 12 s without a change: three polls, no reload.
  const before = polls.count;
  await page.evaluate(() => { window.stayed = true; });
  await page.clock.runFor(12000);
  await polls.reach(before + 3);
  // One more round trip after the page's own: its answers have been read by now.
  await page.evaluate(() => fetch('/api/count', { cache: 'no-store' }).then((answer) => answer.json()));
  assert.equal(await page.evaluate(() => window.stayed), true);
  assert.equal(navigations, 2);

  // One more file: 4 s later the page lists it.
  assert.equal(await upload('later.jpg', later), 'later.jpg');
  await reloadAfter(page, 4000);
  assert.equal(navigations, 3);
  assert.deepEqual(await cardNames(page), ['later.jpg', hostile, 'clip.mp4', 'photo.jpg']);
  assert.match(await page.locator('#count').textContent(), /^4 FILES · /);

  assert.deepEqual(dialogs, [], 'no script from a name ran');
}

// A bound for a hang, well inside ctest's own (the browser is ended here, not left
// behind): the test takes seconds on an idle machine.
const watchdog = setTimeout(async () => {
  console.error('inbox page test: no end after 400 s');
  await cleanUp();
  process.exit(1);
}, 400000);
watchdog.unref();

try {
  await main();
  await cleanUp();
  console.log('inbox page test: 1 passed, 0 failed');
} catch (error) {
  console.error(error);
  await cleanUp();
  console.log('inbox page test: 0 passed, 1 failed');
  process.exitCode = 1;
}
