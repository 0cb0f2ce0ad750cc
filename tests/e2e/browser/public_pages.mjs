// The pages a listener sees without logging in: the home page with the streams table, the
// stream's page with its two tabs, and the about page, each in the page template with its
// images loaded; a screenshot of each.
// Arguments: { base, name, song, previous, screenshots: { home, stream, played, about } }.

import { run, args, check, equal } from './browser.mjs';

const { base, name, song, previous, screenshots } = args();

// Every image of the page has loaded: alt text and natural size of each.
async function images(page) {
  return page.evaluate(() => [...document.images].map(
    (image) => `${image.alt}:${image.naturalWidth}x${image.naturalHeight}`));
}

await run('public pages', async ({ page }) => {
  await page.goto(base + '/');
  equal(await page.title(), 'Quillmoor Multimedia Server', 'home page title');
  equal(await page.textContent('#siteMenuItemSelected > a'), 'Home', 'selected menu item');
  equal(await page.textContent('.messageBox h2'), 'Quillmoor Streams', 'box title');
  const row = page.locator('#internalStation1');
  equal(await row.locator('.streamName').textContent(), name, 'stream name');
  equal(await row.locator('.metaSong').textContent(), song, 'current song');
  equal(await row.locator('.genreBitrate').textContent(), 'Ambient', 'genre');
  check(/^\d+ \(\d+ unique\)$/.test(await row.locator('.receiversCount').textContent()),
        'listener count');
  check(!(await page.isVisible('#tableViewNone')), 'the empty-table row is hidden');
  // The page's player made the playlist link a control.
  equal(await row.locator('a[type]').getAttribute('href'), 'javascript:void(0)', 'play link');
  equal((await images(page)).join(' '), 'Quill:96x87 moor:126x30 Play:20x20', 'images');
  const bar = await page.textContent('.pageBar');
  check(bar.startsWith('Currently there is 1 active source with '), `status bar: ${bar}`);
  await page.screenshot({ path: screenshots.home });

  await row.locator('.streamName').click();
  await page.waitForURL(base + '/view/1/');
  equal(await page.textContent('.tabView #selected'), 'Stats', 'selected tab');
  const value = (label) => page.locator('.tableViewCol', { hasText: label }).locator('td').nth(1)
    .textContent();
  equal(await value('Stream Status:'), 'live is online and currently public', 'status');
  equal(await value('Name:'), name, 'name');
  equal(await value('Genre:'), 'Ambient', 'genre');
  equal(await value('Content Type:'), 'audio/mpeg', 'content type');
  equal(await value('Now Playing:'), song, 'now playing');
  check(/^[0-9.]+ [kM]?bps$/.test(await value('Bitrate:')), `bit rate: ${await value('Bitrate:')}`);
  await page.screenshot({ path: screenshots.stream });

  await page.click('.tabView a[href="played"]');
  await page.waitForURL(base + '/view/1/played');
  equal(await page.textContent('.tabView #selected'), 'Played', 'selected tab');
  equal(await page.textContent('.tableViewHead'), 'Last 1 tracks played on live', 'history head');
  const played = page.locator('.tableViewCol td');
  check(/ secs? ago$|ago$/.test(await played.nth(0).textContent()), 'age of the entry');
  equal(await played.nth(1).textContent(), previous, 'the song before');
  await page.screenshot({ path: screenshots.played });

  await page.click('.headerBar a[href="/about"]');
  await page.waitForURL(base + '/about');
  equal(await page.textContent('#siteMenuItemSelected > a'), 'About', 'selected menu item');
  equal(await page.textContent('.messageBox h2'), 'About Quillmoor', 'box title');
  const about = await page.textContent('.messageBox .valueDisplay');
  check(about.includes('Quillmoor Multimedia Server version 1.1.0 beta (Linux 64-bit)'),
        `version line: ${about}`);
  check(/Compiled on [A-Z][a-z]+ \d\d, \d{4}$/.test(about), `build date: ${about}`);
  equal((await images(page)).join(' '), 'Quill:96x87 moor:126x30', 'images');
  await page.screenshot({ path: screenshots.about });
});
