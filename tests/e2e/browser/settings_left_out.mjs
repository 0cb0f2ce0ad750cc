// The Settings page of a file that gives one path to two Source groups: the group that makes no
// mount is listed apart, with the path and the group whose mount has it.
// Arguments: { base, user, password, rows ([group, path, why]), screenshot }.

import { run, args, check, equal } from './browser.mjs';

const { base, user, password, rows, screenshot } = args();

await run('settings page of a file with two groups of one path', async ({ page }) => {
  await page.goto(base + '/admin/configure');
  check(await page.isVisible('#groupsLeftOut'), 'the list is on the page');
  const listed = await page.$$eval('#groupsLeftOut tr.tableViewCol', (trs) => trs.map(
    (tr) => [...tr.querySelectorAll('td')].map((td) => td.textContent)));
  equal(JSON.stringify(listed), JSON.stringify(rows), 'the groups left out');
  await page.screenshot({ path: screenshot, fullPage: true });
}, { contextOptions: { httpCredentials: { username: user, password } } });
