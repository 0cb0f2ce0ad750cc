// The streams overview's Delete as an Administrator, on a mount whose path a Source group left
// out also gives: the page drawn after it says which group makes the mount of that path next,
// and the mount is gone from the table.
// Arguments: { base, user, password, path, notice, screenshot }.

import { run, args, check, equal } from './browser.mjs';

const { base, user, password, path, notice, screenshot } = args();

await run('a mount deleted whose path a group left out gives', async ({ page }) => {
  await page.goto(`${base}/admin`);
  await page.check(`input[name="${path}"]`);
  await Promise.all([page.waitForNavigation(), page.click('input[value="Delete"]')]);
  equal(await page.textContent('#formNotice'), notice, 'the page names the group that follows');
  const listed = await page.$$eval('a[href^="/admin/stream/"]', (links) =>
    links.map((link) => link.textContent));
  check(!listed.includes(path), `${path} is gone from the table`);
  await page.screenshot({ path: screenshot, fullPage: true });
}, { contextOptions: { httpCredentials: { username: user, password } } });
