// A browser that saved a wrong password for the account "deejay" sends it with every request:
// the public pages keep their stylesheet and images and greet nobody through 20 reloads; the
// panel refuses the password ten times and then pauses it with a page in the template (a
// screenshot); the administrator then logs in from the same address.
// Arguments: { base, screenshot }.

import { run, args, check, equal } from './browser.mjs';

const { base, screenshot } = args();

function basic(user, password) {
  return { Authorization: 'Basic ' + Buffer.from(`${user}:${password}`).toString('base64') };
}

// The page is styled and every image of it has loaded.
async function framed(page, what) {
  equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor),
        'rgb(184, 184, 255)', `${what}: styled`);
  const broken = await page.evaluate(() => [...document.images]
    .filter((image) => !image.complete || image.naturalWidth === 0).map((image) => image.src));
  equal(broken.join(' '), '', `${what}: images`);
  check(await page.evaluate(() => document.images.length) >= 2, `${what}: the header's images`);
}

await run('login hold', async ({ page, expect }) => {
  await page.setExtraHTTPHeaders(basic('deejay', 'stale'));
  equal((await page.goto(base + '/')).status(), 200, 'home page');
  for (let i = 0; i < 20; ++i) {
    equal((await page.reload()).status(), 200, `reload ${i}`);
    await framed(page, `reload ${i}`);
    const bar = await page.textContent('.pageBar');
    check(bar.startsWith('Currently there is'), `no greeting: ${bar}`);
  }

  // (Asked outside the page: a headless browser turns a challenge into a failed load.)
  for (let i = 0; i < 10; ++i) {
    const refused = await page.request.get(base + '/admin', { headers: basic('deejay', 'stale') });
    equal(refused.status(), 401, `panel login ${i}`);
  }
  expect(429, '/admin');
  const paused = await page.goto(base + '/admin');
  equal(paused.status(), 429, 'the name is paused');
  check(Number(paused.headers()['retry-after']) > 0, 'Retry-After');
  equal(await page.title(), 'Quillmoor Multimedia Server - Login Paused', 'title');
  equal(await page.textContent('.messageBox h2'), 'Login Paused', 'box title');
  const text = await page.textContent('.messageBox .valueDisplay');
  check(/^Logins for this account from this address are paused for \d+ seconds? after repeated failures\.$/
    .test(text), `box text: ${text}`);
  await framed(page, 'the 429 page');
  await page.screenshot({ path: screenshot });

  await page.setExtraHTTPHeaders(basic('admin', 'adminpw'));
  equal((await page.goto(base + '/admin')).status(), 200, 'the administrator logs in');
  const bar = await page.textContent('.pageBar');
  check(bar.startsWith('Welcome admin!'), `greeted: ${bar}`);
  await framed(page, 'the administration page');
});
