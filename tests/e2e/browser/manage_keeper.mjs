// A Mount Manager of the first two mounts works in the panel: kicks and bans its own listeners,
// adds and deletes a listener account on its mount's Users tab, and is refused everything
// outside its mounts, also when it posts the forms by hand.
// Arguments: { base, user, password, admin, adminPassword, shots (folder) }.

import { request as requests } from 'playwright-core';
import { run, args, check, equal } from './browser.mjs';

// Presses a submit button and waits until the answer has loaded.
async function press(page, value) {
  await Promise.all([page.waitForNavigation(), page.click(`input[value="${value}"]`)]);
}

const { base, user, password, admin, adminPassword, shots } = args();

function row(page, agent) {
  return page.locator('tr.tableViewCol').filter({
    has: page.locator('td:nth-child(4)', { hasText: agent }),
  });
}

await run('mount manager is kept to its mounts', async ({ page, expect }) => {
  const administrator = await requests.newContext({
    extraHTTPHeaders: {
      Authorization: `Basic ${Buffer.from(`${admin}:${adminPassword}`).toString('base64')}`,
    },
  });
  // The receiver id of a listener, as the Administrator's table links it.
  const idOf = async (agent) => {
    const html = await (await administrator.get(`${base}/admin/listeners`)).text();
    const cells = html.split('<tr class="tableViewCol">').find((r) => r.includes(agent));
    check(cells !== undefined, `the Administrator sees ${agent}`);
    return /\/admin\/receiver\/([^"]+)"/.exec(cells)[1];
  };
  const adminSees = async (agent) =>
    (await (await administrator.get(`${base}/admin/listeners`)).text()).includes(agent);
  // A form posted by hand with the manager's credentials; the page must answer it.
  const auth = (name, secret) => `Basic ${Buffer.from(`${name}:${secret}`).toString('base64')}`;
  const post = async (path, form) => {
    const answer = await page.request.post(base + path, {
      form, headers: { Authorization: auth(user, password) },
    });
    equal(answer.status(), 200, `status of the post to ${path}`);
    return answer.text();
  };

  // Two mounts: the overview with the listeners of both, none of the third mount.
  await page.goto(`${base}/admin/listeners`);
  equal(await row(page, 'mm-kick').count(), 1, 'own listener');
  equal(await row(page, 'mm-ban').count(), 1, 'own listener');
  equal(await row(page, 'elsewhere').count(), 0, 'the third mount is not shown');
  equal(await page.locator('.tabView li').count(), 2, 'Streams and Listeners only');
  await page.screenshot({ path: `${shots}/keeper-listeners.png`, fullPage: true });

  await row(page, 'mm-kick').locator('input[type=checkbox]').check();
  await press(page, 'Kick');
  await row(page, 'mm-ban').locator('input[type=checkbox]').check();
  await press(page, 'Ban');
  for (let i = 0; i < 50 && ((await adminSees('mm-kick')) || (await adminSees('mm-ban'))); i += 1) {
    await page.waitForTimeout(200);
  }
  check(!(await adminSees('mm-kick')) && !(await adminSees('mm-ban')), 'both are gone');

  // Refused: a listener of another mount, kicked or shown by its id.
  const other = await idOf('elsewhere');
  await post('/admin/listeners', { action: 'Kick', [other]: 'on' });
  await post('/admin/stream/1/listeners', { action: 'Ban', [other]: 'on' });
  await page.waitForTimeout(1000);
  check(await adminSees('elsewhere'), 'the other mount\'s listener stays');
  await page.goto(`${base}/admin/receiver/${other}`);
  check((await page.textContent('#displayArea')).includes('does not exist'), 'detail refused');

  // Refused: the server-wide pages.
  for (const path of ['/admin/users', '/admin/configure', '/admin/configure_defaults',
                      '/admin/stream/3/']) {
    expect(404, path);
    const answer = await page.goto(base + path);
    equal(answer.status(), 404, `${path} is refused`);
  }

  // The mount's settings: the Administrator's keys are not offered.
  await page.goto(`${base}/admin/stream/1/configure`);
  await page.click('input[value="Add Entry"]');
  const offered = await page.locator('#newVariableName option').allTextContents();
  for (const key of ['Intro', 'Relay', 'IP', 'Port', 'NotifyListenerAdd', 'Directory', 'Backup',
                     'NotifyUser', 'NotifyPass']) {
    check(!offered.includes(key), `${key} is not offered`);
  }
  check(offered.includes('Note'), 'Note is offered');
  await page.click('input[value="Done"]');
  const saved = await post('/admin/stream/1/configure',
                           { action: 'Save', Intro: '/etc/passwd', Note: 'kept' });
  check(saved.includes('value="kept"') && !saved.includes('/etc/passwd'), 'Note only is saved');
  await page.screenshot({ path: `${shots}/keeper-configure.png`, fullPage: true });

  // Accounts on the mount's Users tab.
  await page.goto(`${base}/admin/stream/1/users`);
  await press(page, 'Create');
  const groups = await page.locator('select[name="group"] option').allTextContents();
  equal(JSON.stringify(groups), JSON.stringify(['Mount Manager', 'Mount Source', 'Listener']),
        'groups from its own down');
  equal(await page.inputValue('select[name="group"]'), '5', 'a new account starts at Mount Source');
  await page.fill('input[name="username"]', 'fan');
  await page.fill('input[name="password"]', 'fanpw');
  await page.fill('input[name="password-confirm"]', 'fanpw');
  await page.selectOption('select[name="group"]', { label: 'Listener' });
  await press(page, 'Create');
  check(await page.locator('a[href="?u=fan"]').count() === 1, 'fan can be edited');
  await page.screenshot({ path: `${shots}/keeper-users.png`, fullPage: true });
  // Refused: deleting the Administrator and giving the account more mounts.
  await post('/admin/stream/1/users', { action: 'Delete', [admin]: 'on' });
  await post('/admin/stream/1/users?u=fan', {
    action: 'Create', property_list_subform: 'form', property_list: '2', target: '*', type: '4',
  });
  await page.goto(`${base}/admin/stream/1/users`);
  await page.locator('input[name="fan"]').check();
  await press(page, 'Delete');
  equal(await page.locator('input[name="fan"]').count(), 0, 'fan is deleted');

  // The Bans tab: the Administrator's all-mounts bans are shown but cannot be ticked or deleted.
  await page.goto(`${base}/admin/stream/1/bans`);
  check(await page.locator('input[name="127.0.0.5"]').isDisabled(), 'all-mounts ban disabled');
  await post('/admin/stream/1/bans', {
    action: 'Delete', property_list: '-1', property_list_subform: 'list', '127.0.0.5': 'on',
  });
  await page.goto(`${base}/admin/stream/1/bans`);
  equal(await page.locator('input[name="127.0.0.5"]').count(), 1, 'the ban stays');
  await page.screenshot({ path: `${shots}/keeper-bans.png`, fullPage: true });
  await administrator.dispose();
}, { timeoutMs: 200000, contextOptions: { httpCredentials: { username: user, password } } });
