// Pages that refused listeners and stray paths get: the page template with its stylesheet,
// and no greeting for a name that the client sent with its credentials.
// Arguments: { base, quiet (a mount without source), screenshot }.

import { run, args, check, equal } from './browser.mjs';

const { base, quiet, screenshot } = args();
const payload = '<img src=x onerror="window.__ran=1">';

await run('refusal pages', async ({ page, expect }) => {
  expect(503, quiet);
  const refused = await page.goto(base + quiet);
  equal(refused.status(), 503, 'a listener on a mount without source');
  equal(await page.title(), 'Quillmoor Multimedia Server - Mount has no source', 'title');
  equal(await page.textContent('.messageBox h2'), 'Mount has no source', 'box title');
  equal(await page.textContent('.messageBox .valueDisplay'), 'Mount source is unavailable.',
        'box text');
  equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor),
        'rgb(184, 184, 255)', 'styled');
  await page.screenshot({ path: screenshot });

  expect(404, '/nowhere');
  await page.goto(base + '/nowhere');
  equal(await page.textContent('.messageBox h2'), 'Page Not Found', 'a stray path');

  // Any client may send any name with its credentials; refusal pages check no login, so they
  // greet nobody.
  await page.setExtraHTTPHeaders({
    Authorization: 'Basic ' + Buffer.from(`${payload}:pw`).toString('base64'),
  });
  expect(503, quiet);
  await page.goto(base + quiet);
  const bar = await page.textContent('.pageBar');
  check(bar.startsWith('Currently there is'), `no greeting: ${bar}`);
  equal(await page.locator('.pageBar img').count(), 0, 'no element was planted');
  equal(await page.evaluate(() => window.__ran), undefined, 'no script ran');
});
