// A page built by the panel's widgets whose names, ids, classes, labels and values hold script
// payloads: the browser shows them as text, runs nothing, and a form posts the names unchanged.
// Arguments: { base, page (file with the page), names (the payload names), screenshot }.

import { readFileSync } from 'node:fs';
import { run, args, check, equal } from './browser.mjs';

const { base, page: pageFile, names, screenshot } = args();

await run('escaped attributes', async ({ page, expect }) => {
  let dialogs = 0;
  page.on('dialog', async (dialog) => { dialogs += 1; await dialog.dismiss(); });
  // The panel's own origin, so the page's stylesheet and images come from the server.
  expect(404, '/payload');
  await page.goto(base + '/payload');
  await page.setContent(readFileSync(pageFile, 'utf8'), { waitUntil: 'load' });

  equal(await page.evaluate(() => window.__ran), undefined, 'no script ran');
  equal(dialogs, 0, 'no dialog opened');
  equal(await page.locator('img[src="x"], script:not([type])').count(), 0,
        'no element was planted');
  const posted = await page.evaluate(() =>
    [...new FormData(document.querySelector('form')).keys()]);
  equal(JSON.stringify(posted.sort()), JSON.stringify([...names].sort()),
        'the form posts the names unchanged');
  const text = await page.textContent('#displayArea');
  for (const name of names) {
    check(text.includes(name), `the label ${name} shows as text`);
  }
  check((await page.title()).endsWith(names[0]), 'the title shows the payload as text');
  await page.screenshot({ path: screenshot });
});
