// The Settings page of a file with lines the server does not read: each key it reads is one
// row with the value in use (and what a value read another way is read as), the lines not read
// are listed apart (each key quoted), marked as such, without their values; a save from the page changes the one
// value changed.
// Arguments: { base, user, password, rows (key -> [value, note]), unread ([key, where, why]),
// hidden (texts no part of the page shows), changed ([key, value]), screenshot }.

import { run, args, check, equal, tableCells } from './browser.mjs';

const { base, user, password, rows, unread, hidden, changed, screenshot } = args();

// The form's rows: each key shown with its field's value and the note beside it.
function formRows(page) {
  return page.$$eval('#configForm tr', (trs) => trs
    .filter((tr) => tr.querySelector('td.tableViewIndex'))
    .map((tr) => [tr.querySelector('td.tableViewIndex').textContent,
      tr.querySelector('input').value, tr.querySelector('.valueInUse')?.textContent ?? '']));
}

await run('settings page of a file with lines not read', async ({ page }) => {
  await page.goto(base + '/admin/configure');
  const shown = await formRows(page);
  const keys = shown.map(([key]) => key);
  for (const [key, [value, note]] of Object.entries(rows)) {
    equal(keys.filter((k) => k.toLowerCase() === key.toLowerCase()).length, 1, `one ${key} row`);
    const row = shown.find(([k]) => k === key);
    equal(row[1], value, `${key} shows the value that counts`);
    equal(row[2], note, `${key} says what it is read as`);
  }
  const listed = await tableCells(page, 'unreadLines');
  equal(JSON.stringify(listed),
        JSON.stringify(unread.map(([key, where, why]) => [`"${key}"`, where, `not read: ${why}`])),
        'the lines not read, in file order');
  for (const [key] of unread) {
    check(!keys.includes(key), `${JSON.stringify(key)} is no row of the form`);
  }
  const text = await page.textContent('body');
  for (const part of hidden) {
    check(!text.includes(part), `the page does not show ${JSON.stringify(part)}`);
  }
  check(await page.isVisible('#unreadLines'), 'the list is on the page');
  await page.screenshot({ path: screenshot, fullPage: true });

  const field = await page.$$eval('#configForm tr', (trs, key) => trs
    .find((tr) => tr.querySelector('td.tableViewIndex')?.textContent === key)
    .querySelector('input').name, changed[0]);
  await page.fill(`input[name="${field}"]`, changed[1]);
  await Promise.all([page.waitForNavigation(), page.click('#saveButton')]);
  equal(await page.locator('#formNotice').count(), 0, 'saved without a message');
  equal((await formRows(page)).find(([k]) => k === changed[0])[1], changed[1], 'the new value');
}, { contextOptions: { httpCredentials: { username: user, password } } });
