// The administration pages as an Administrator: forms that another site posts change nothing;
// the overview's tabs; a mount's statistics, song history and directory tabs; Create, Disable,
// Enable, Kick and Delete from the streams form. Screenshots of the overview and a stream page.
// Arguments: { base, user, password, directory (address shown in the directory table),
// screenshots: { overview, stats } }.

import http from 'node:http';
import { run, args, check, equal } from './browser.mjs';

const { base, user, password, directory, screenshots } = args();

// A site elsewhere whose page posts its query values as a form to the streams page.
function foreignSite() {
  const server = http.createServer((request, response) => {
    const fields = new URL(request.url, 'http://x').searchParams;
    let inputs = '';
    for (const [name, value] of fields) {
      inputs += `<input type="hidden" name="${name}" value="${value}">`;
    }
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    response.end(`<!DOCTYPE html><html><body><form method="post" action="${base}/admin">${inputs}
</form><script>document.forms[0].submit();</script></body></html>`);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// The texts of the links in the rows of one kind.
async function mountsIn(page, rowClass) {
  return page.$$eval(`tr.${rowClass} a[href^="/admin/stream/"]`, (links) =>
    links.map((link) => link.textContent));
}

// Reloads the overview until `test` holds (a mount stops or loses its source on its own thread).
async function reloadUntil(page, test, what) {
  for (let i = 0; i < 40; i++) {
    await page.goto(base + '/admin');
    if (await test()) {
      return;
    }
    await page.waitForTimeout(250);
  }
  throw new Error(`never: ${what}`);
}

// Ticks the row of `path` and presses `action`.
async function act(page, path, action) {
  await page.check(`input[name="${path}"]`);
  await Promise.all([page.waitForNavigation(), page.click(`input[value="${action}"]`)]);
}

await run('administration pages', async ({ page, expect }) => {
  for (let i = 0; i < 40; i++) {
    expect(401, '/admin');
  }
  const site = await foreignSite();
  try {
    // "localhost" is another site than "127.0.0.1" for the browser.
    const foreign = `http://localhost:${site.address().port}/`;
    for (const query of ['action=Create&addr=evil', 'action=Delete&%2Fquiet=on',
                         'action=Disable&%2Fquiet=on', 'action=Kick&%2Flive=on']) {
      const answered = page.waitForResponse((r) => r.url() === `${base}/admin` &&
                                                   r.status() !== 401);
      await page.goto(foreign + '?' + query);
      const response = await answered;
      equal((await response.request().allHeaders())['sec-fetch-site'], 'cross-site', query);
      equal(response.status(), 200, `${query}: the page is shown`);
    }
  } finally {
    site.close();
  }
  await page.goto(base + '/admin');
  equal((await mountsIn(page, 'tableViewCol')).join(' '), '/live /quiet',
        'no foreign post created, deleted, disabled or kicked anything');
  check(await page.isVisible('#internalStation1'), '/live keeps its source');

  equal(await page.title(), 'Quillmoor Multimedia Server - Administration Panel', 'title');
  equal((await page.$$eval('.tabView li', (tabs) => tabs.map((tab) => tab.textContent)))
    .join(','), 'Streams,Listeners,Settings,Mount Defaults', 'overview tabs');
  equal(await page.textContent('.tabView #selected'), 'Streams', 'selected tab');
  equal(await page.textContent('#internalStation1 .streamName'), '/live', 'row of /live');
  await page.screenshot({ path: screenshots.overview });

  // The stream page of /live.
  await page.click('#internalStation1 .streamName');
  await page.waitForURL(base + '/admin/stream/1/');
  equal(await page.textContent('.tabView #selected'), 'Stats', 'stream tab');
  const value = (label) => page.locator('.tableViewCol', { hasText: label }).locator('td').nth(1)
    .textContent();
  equal(await value('Stream Status:'), 'live is online and currently public', 'status');
  check(/^\d+ \(5 mins: \d+\)$/.test(await value('Tune-Ins:')), 'tune-ins row');
  equal(await page.locator('input[name="action"]').evaluateAll((buttons) =>
    buttons.map((button) => button.value).join(',')), 'Kick,Disable,Reset Stats', 'buttons');
  await page.screenshot({ path: screenshots.stats });
  await page.click('.tabView a[href="played"]');
  await page.waitForURL(base + '/admin/stream/1/played');
  equal(await page.textContent('.tableViewHead'), 'Last 1 tracks played on live', 'history');
  equal(await page.locator('.tableViewCol td').nth(1).textContent(), 'First Song', 'song');
  await page.click('.tabView a[href="publication"]');
  await page.waitForURL(base + '/admin/stream/1/publication');
  const cells = await page.$$eval('.tableViewCol td', (tds) => tds.map((td) => td.textContent));
  equal(cells[0], directory, 'directory address, without its password');
  equal(cells[1], 'Yes', 'listed');
  check(/ago$|sec|^0/.test(cells[2]) || cells[2].length > 0, 'last touch');

  // The streams form.
  await page.goto(base + '/admin');
  await page.click('input[value="Add"]');
  await page.fill('input[name="addr"]', 'fresh');
  await Promise.all([page.waitForNavigation(), page.click('input[value="Create"]')]);
  check((await mountsIn(page, 'tableViewCol')).includes('/fresh'), 'created');

  await act(page, '/fresh', 'Disable');
  await reloadUntil(page, async () => (await mountsIn(page, 'tableViewColDisabled'))
    .includes('/fresh'), '/fresh disabled');
  await act(page, '/fresh', 'Enable');
  await reloadUntil(page, async () => (await mountsIn(page, 'tableViewCol')).includes('/fresh'),
                    '/fresh enabled');

  await act(page, '/live', 'Kick');
  await reloadUntil(page, async () => !(await page.isVisible('#internalStation1')),
                    '/live without its source');

  await act(page, '/fresh', 'Delete');
  equal((await mountsIn(page, 'tableViewCol')).join(' '), '/live /quiet', 'deleted');
}, { contextOptions: { httpCredentials: { username: user, password } } });
