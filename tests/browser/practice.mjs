// A practice server started for one browser test file, on a data directory of its own, with its
// administrator password set and its catalogue the test's own; and the one browser of that file.
import { execFile, spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);

function required(name) {
  const value = process.env[name];
  if (!value) {
    throw new Error(`${name} is not set: run the browser tests through ctest`);
  }
  return value;
}

const build = () => required('VELMARIN_BUILD');
const helper = () => required('VELMARIN_BROWSER_HELPER');

// Every line of the helper's answer is one JSON object; the last is the answer.
async function ask(args, env) {
  const { stdout } = await run(helper(), args, {
    env: { ...process.env, ...env },
    timeout: 120_000,
  });
  return JSON.parse(stdout.trim().split('\n').pop());
}

// Resolves with the first match of `pattern` in what `stream` carries, rejects when the process
// ends first or time runs out. Keeps everything read in `into.text` for failure messages.
function watch(stream, pattern, child, into, limitMs) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(
      () => reject(new Error(`no ${pattern} within ${limitMs} ms:\n${into.text}`)), limitMs);
    const check = () => {
      const match = into.text.match(pattern);
      if (match) {
        clearTimeout(timer);
        resolve(match);
      }
    };
    stream.on('data', (chunk) => {
      into.text += chunk.toString();
      check();
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`the server ended (${code}) before ${pattern}:\n${into.text}`));
    });
  });
}

// models: [{ id, file_name, kind (0 speech, 1 instruct), installed }]; installed ones are put in
// the model directory with the bytes the catalogue names.
export async function startPracticeServer({ password, models = [] }) {
  const dir = mkdtempSync(path.join(tmpdir(), 'velmarin-browser-'));
  const data = path.join(dir, 'data');
  const modelDir = path.join(dir, 'models');
  mkdirSync(modelDir);
  const catalogue = models.map((model, n) => {
    const bytes = Buffer.alloc(1000 + n, n + 1);
    if (model.installed) {
      writeFileSync(path.join(modelDir, model.file_name), bytes);
    }
    return {
      id: model.id,
      file_name: model.file_name,
      // Nothing is fetched: the port is the discard service, which nothing here serves.
      urls: [`http://127.0.0.1:9/${model.file_name}`],
      sha256: createHash('sha256').update(bytes).digest('hex'),
      size_bytes: bytes.length,
      kind: model.kind,
    };
  });
  writeFileSync(path.join(dir, 'catalogue.json'), JSON.stringify(catalogue));

  const env = {
    VELMARIN_DB_KEY: randomBytes(32).toString('hex'),
    VELMARIN_TEST_CATALOGUE: path.join(dir, 'catalogue.json'),
    // Test traffic stays on this machine: the installer refresh asks a loopback port where
    // nothing listens, and the release check's first ask is a year away.
    VELMARIN_TEST_INSTALLERS_BASE: 'http://127.0.0.1:9/clients',
    VELMARIN_TEST_UPDATE_CHECK_DELAY_S: '31536000',
    NO_COLOR: '1',
  };
  const deployment = await ask(['prepare', data, password], env);

  const child = spawn(
    path.join(build(), 'src/server/velmarin-server'),
    ['--data-dir', data, '--model-dir', modelDir, '--insecure-no-tls', '--bind', '127.0.0.1:0',
      '--admin', '127.0.0.1:0'],
    { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  const out = { text: '' };
  const err = { text: '' };
  const exited = new Promise(
    (resolve) => child.on('exit', (code, signal) => resolve(code ?? signal)));
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
    }
    const status = await exited;
    rmSync(dir, { recursive: true, force: true });
    return status;
  };
  try {
    const [ready, admin] = await Promise.all([
      watch(child.stdout, /^(\{.*\})\n/, child, out, 60_000),
      watch(child.stderr, /admin surface addr=(127\.0\.0\.1:[0-9]+)/, child, err, 60_000),
    ]);
    const port = JSON.parse(ready[1]).port;
    return {
      dir,
      port,
      deployment: deployment.deployment,
      code: deployment.code,
      adminOrigin: `http://${admin[1]}`,
      log: () => err.text,
      // Enrols a workstation through Session, as its own client would; gives its id.
      enrol: async ({ name, hwid, hint = '' }) =>
        (await ask(['enrol', String(port), deployment.code, name, hwid, hint], {})).device_id,
      stop,
    };
  } catch (error) {
    await stop();
    throw error;
  }
}

// The one browser of a test file: Debian's chromium in a new profile, signing in to `origin`
// alone with the administrator's credentials.
export async function launchBrowser({ origin, password, permissions = [] }) {
  const { chromium } = createRequire(import.meta.url)(required('VELMARIN_PLAYWRIGHT_CORE'));
  const profile = mkdtempSync(path.join(tmpdir(), 'velmarin-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    // The browser resolves no name at all (its own update and account services would otherwise
    // be looked up on the network): the admin address is a loopback literal.
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'],
    httpCredentials: { username: 'admin', password, origin },
    permissions,
    timeout: 120_000,
  });
  context.setDefaultTimeout(60_000);
  context.setDefaultNavigationTimeout(60_000);
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
