// The administrator's page in a real browser, against a practice server started for this file
// with a workstation enrolled under a hostile name before the browser starts.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { launchBrowser, startPracticeServer } from './practice.mjs';

const password = 'a long enough admin password';
// What a workstation may call itself; the page must show it and run none of it.
const hostileName = '<script>window.__velmarinInjected = "name"</script>';
const hostileHwid = '<img src=x onerror="window.__velmarinInjected = \'hwid\'">';
const hostileHint = `dr "A" & 'B'`;

describe('the admin page', () => {
  let server;
  let browser;
  let page;
  let device;
  // Every request the page made, and every dialog it tried to open.
  const requests = [];
  const dialogs = [];

  before(async () => {
    server = await startPracticeServer({
      password,
      models: [
        { id: 'speech-a', file_name: 'speech-a.bin', kind: 0, installed: true },
        { id: 'instruct-a', file_name: 'instruct-a.gguf', kind: 1, installed: true },
      ],
    });
    device = await server.enrol({ name: hostileName, hwid: hostileHwid, hint: hostileHint });
    browser = await launchBrowser({
      origin: server.adminOrigin,
      password,
      permissions: ['clipboard-read', 'clipboard-write'],
    });
    browser.context.on('request', (request) => requests.push(request.url()));
    page = await browser.context.newPage();
    page.on('dialog', (dialog) => {
      dialogs.push(dialog.message());
      dialog.dismiss().catch(() => {});
    });
  });

  after(async () => {
    await browser?.close();
    if (server) {
      assert.equal(await server.stop(), 0, 'the server stops cleanly');
    }
  });

  it('signs in with Basic credentials, and nothing it asks for leaves the admin address', async () => {
    const admin = `${server.adminOrigin}/admin`;
    const wrong = `Basic ${Buffer.from('admin:not the password').toString('base64')}`;
    for (const headers of [{}, { authorization: wrong }]) {
      const refused = await fetch(admin, { headers });
      assert.equal(refused.status, 401);
      assert.match(refused.headers.get('www-authenticate') ?? '', /^Basic /);
    }
    const response = await page.goto(admin, { waitUntil: 'load' });
    assert.notEqual(response.status(), 401);
    assert.ok(requests.length > 0);
    for (const url of requests) {
      assert.equal(new URL(url).origin, server.adminOrigin, url);
    }
  });
});
