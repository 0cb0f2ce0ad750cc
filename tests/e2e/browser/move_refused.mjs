// The listener table's Move To: as an Administrator: listeners ticked on mounts of two stream
// types are moved to one of them; the page says which were not moved and why, and they stay
// where they were; a move to a mount of their own type moves them, and says nothing.
// Arguments: { base, user, password, ticked (User-Agents), target, notice, samePlace (agent ->
// mount they stay on), sameType ([agent, mount]), screenshot }.

import { run, args, equal } from './browser.mjs';

const { base, user, password, ticked, target, notice, samePlace, sameType, screenshot } = args();

// The listener table's row whose User-Agent cell is `agent`.
function row(page, agent) {
  return page.locator('tr.tableViewCol').filter({
    has: page.locator('td:nth-child(4)', { hasText: agent }),
  });
}

async function move(page, agents, to) {
  for (const agent of agents) {
    await row(page, agent).locator('input[type=checkbox]').check();
  }
  await page.selectOption('select[name="destStationId"]', { label: to });
  await Promise.all([page.waitForNavigation(), page.click('input[value="Move To:"]')]);
}

await run('a move refused by the stream type', async ({ page }) => {
  await page.goto(`${base}/admin/listeners`);
  await move(page, ticked, target);
  equal(await page.textContent('#formNotice'), notice, 'the page says what was not moved, and why');
  await page.screenshot({ path: screenshot, fullPage: true });
  await page.goto(`${base}/admin/listeners`);
  for (const [agent, mount] of Object.entries(samePlace)) {
    equal(await row(page, agent).locator('td:nth-child(2)').textContent(), mount,
          `${agent} stays on ${mount}`);
  }

  const [agent, to] = sameType;
  await move(page, [agent], to);
  equal(await page.locator('#formNotice').count(), 0, 'a move made says nothing');
  for (let i = 0; i < 25; i += 1) {
    await page.goto(`${base}/admin/listeners`);
    if (await row(page, agent).locator('td:nth-child(2)').textContent() === to) {
      break;
    }
    await page.waitForTimeout(200);
  }
  equal(await row(page, agent).locator('td:nth-child(2)').textContent(), to, `${agent} moved`);
}, { contextOptions: { httpCredentials: { username: user, password } } });
