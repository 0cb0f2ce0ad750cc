// The Settings page of a file with Source groups that make no mount: each is listed apart, with
// its path and why (the group whose mount has the path, or the mount that keeps its number);
// and, when asked, the lines not read (an include not followed among them), listed apart too.
// Arguments: { base, user, password, rows ([group, path, why]), unread (optional: [key, where,
// why]), screenshot }.

import { run, args, check, equal, tableCells } from './browser.mjs';

const { base, user, password, rows, unread, screenshot } = args();

await run('settings page of a file with groups that make no mount', async ({ page }) => {
  await page.goto(base + '/admin/configure');
  check(await page.isVisible('#groupsLeftOut'), 'the list is on the page');
  equal(JSON.stringify(await tableCells(page, 'groupsLeftOut')), JSON.stringify(rows),
        'the groups left out');
  if (unread !== undefined) {
    equal(JSON.stringify(await tableCells(page, 'unreadLines')),
          JSON.stringify(unread.map(([key, where, why]) => [`"${key}"`, where, `not read: ${why}`])),
          'the lines not read, in file order');
  }
  await page.screenshot({ path: screenshot, fullPage: true });
}, { contextOptions: { httpCredentials: { username: user, password } } });
