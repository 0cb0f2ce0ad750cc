// The administration pages as a Mount Manager of two mounts: only those mounts are listed and
// reachable, only the actions on them work, and Create and Delete are neither offered nor
// carried out. Arguments: { base, user, password, own: [paths], other: { id, path } }.

import { run, args, check, equal } from './browser.mjs';

const { base, user, password, own, other } = args();

// Posts a form from the panel's own page.
async function post(page, fields) {
  await Promise.all([page.waitForNavigation(), page.evaluate((values) => {
    const form = document.createElement('form');
    form.method = 'post';
    form.action = '/admin';
    for (const [name, value] of Object.entries(values)) {
      const input = document.createElement('input');
      input.type = 'hidden';
      input.name = name;
      input.value = value;
      form.appendChild(input);
    }
    document.body.appendChild(form);
    form.submit();
  }, fields)]);
}

async function listed(page) {
  return page.$$eval('tr a[href^="/admin/stream/"]', (links) => links.map((l) => l.textContent));
}

await run('mount manager pages', async ({ page, expect }) => {
  for (let i = 0; i < 20; i++) {
    expect(401, base);
  }
  await page.goto(base + '/admin');
  equal((await page.$$eval('.tabView li', (tabs) => tabs.map((tab) => tab.textContent)))
    .join(','), 'Streams,Listeners', 'tabs of a manager');
  equal((await listed(page)).join(' '), own.join(' '), 'own mounts only');
  equal(await page.locator('input[value="Delete"], input[value="Add"]').count(), 0,
        'no Create or Delete');

  await post(page, { action: 'Disable', [other.path]: 'on' });
  await post(page, { action: 'Create', addr: 'mine' });
  await post(page, { action: 'Delete', [own[1]]: 'on' });
  equal((await listed(page)).join(' '), own.join(' '), 'nothing created or deleted');

  await page.check(`input[name="${own[1]}"]`);
  await Promise.all([page.waitForNavigation(), page.click('input[value="Disable"]')]);
  for (let i = 0; i < 40 && !(await page.$$eval('tr.tableViewColDisabled a',
    (links) => links.map((l) => l.textContent))).includes(own[1]); i++) {
    await page.waitForTimeout(250);
    await page.goto(base + '/admin');
  }
  check((await page.$$eval('tr.tableViewColDisabled a', (links) =>
    links.map((l) => l.textContent))).includes(own[1]), 'own mount disabled');

  expect(404, `/admin/stream/${other.id}/`);
  const refused = await page.goto(`${base}/admin/stream/${other.id}/`);
  equal(refused.status(), 404, 'another mount\'s page');
  equal(await page.textContent('.messageBox .valueDisplay'),
        `The Stream ID ${other.id} does not exist`, 'message');
}, { contextOptions: { httpCredentials: { username: user, password } } });
