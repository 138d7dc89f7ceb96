// Starts the real zarvo-web binary for the browser tests: a temporary copy of site/, a
// temporary SQLite database filled with the schema and the demo data of sql/, a random
// session key and a free port on 127.0.0.1. Resolves once the server printed its banner.
'use strict';

const { spawn, execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '..', '..');
const BANNER = '✅ Server running at';

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// The database each SQL file belongs to, from its name: config_* → CONFIG, zarvodb_* → ZARVODB.
function targetOf(file) {
  const base = path.basename(file).toLowerCase();
  if (base.startsWith('config')) return 'CONFIG';
  if (base.startsWith('zarvodb')) return 'ZARVODB';
  return null;
}

function sqlFiles(dir) {
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir).filter((f) => f.endsWith('.sql')).sort().map((f) => path.join(dir, f));
}

// Runs SQL text on one database file with the sqlite3 command-line shell.
function runSql(dbFile, sqlText) {
  execFileSync('sqlite3', ['-bail', dbFile], { input: sqlText, stdio: ['pipe', 'pipe', 'pipe'] });
}

// Reads rows with the sqlite3 shell as JSON (for checks against what the pages show).
function querySql(dbFile, sqlText) {
  const out = execFileSync('sqlite3', ['-json', dbFile, sqlText], { encoding: 'utf8' });
  return out.trim() ? JSON.parse(out) : [];
}

function copySite(dest) {
  const src = path.join(ROOT, 'site');
  if (!fs.existsSync(path.join(src, 'assets', 'vendor', 'bootstrap', 'bootstrap.min.css'))) {
    throw new Error('site/assets/vendor is missing: run scripts/setup.sh (or npm ci in frontend/ and node frontend/build.js)');
  }
  const skip = new Set([path.join(src, 'images', 'promotions'), path.join(src, 'images', 'news')]);
  fs.cpSync(src, dest, { recursive: true, filter: (p) => !skip.has(p) });
  // The pictures of the demo promotions and news, as the demo command lays them out.
  for (const kind of ['promotions', 'news']) {
    const dir = path.join(dest, 'images', kind);
    fs.mkdirSync(dir, { recursive: true });
    const demo = path.join(ROOT, 'sql', 'demo', 'images', kind);
    if (fs.existsSync(demo)) fs.cpSync(demo, dir, { recursive: true });
  }
}

// options.prepareDb(dbDir, runSql): a hook that changes the filled databases before start.
async function startServer(options = {}) {
  const bin = process.env.ZARVO_BIN || path.join(ROOT, 'build', 'dev', 'zarvo-web');
  if (!fs.existsSync(bin)) throw new Error('server binary not found: ' + bin + ' (set ZARVO_BIN or build the dev preset)');

  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'zarvo-browser-'));
  const siteDir = path.join(tmp, 'site');
  const dbDir = path.join(tmp, 'db');
  fs.mkdirSync(dbDir);
  copySite(siteDir);

  const files = [...sqlFiles(path.join(ROOT, 'sql', 'sqlite')), ...sqlFiles(path.join(ROOT, 'sql', 'demo'))];
  for (const file of files) {
    const target = targetOf(file);
    if (!target) continue;
    runSql(path.join(dbDir, target + '.sqlite'), fs.readFileSync(file, 'utf8'));
  }
  const db = {
    CONFIG: path.join(dbDir, 'CONFIG.sqlite'),
    ZARVODB: path.join(dbDir, 'ZARVODB.sqlite'),
  };
  if (options.prepareDb) options.prepareDb(db, runSql);

  const port = await freePort();
  const env = Object.assign({}, process.env, {
    ZARVO_DB_CONNECTION: 'driver=sqlite;dir=' + dbDir,
    ZARVO_SESSION_KEY: crypto.randomBytes(24).toString('base64url'),
    ZARVO_LISTEN: '127.0.0.1:' + port,
    ZARVO_SITE_DIR: siteDir,
  });
  const child = spawn(bin, [], { cwd: siteDir, env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (d) => { stderr += d; });
  child.stdout.setEncoding('utf8');

  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => fail(new Error('server did not start within 30 s')), 30000);
    function fail(err) {
      clearTimeout(timer);
      child.kill('SIGKILL');
      err.message += '\n--- stdout ---\n' + stdout + '\n--- stderr ---\n' + stderr;
      reject(err);
    }
    child.stdout.on('data', (d) => {
      stdout += d;
      if (stdout.split('\n').some((line) => line.startsWith(BANNER))) {
        clearTimeout(timer);
        resolve();
      }
    });
    child.on('exit', (code, signal) => fail(new Error('server exited early (' + (signal || code) + ')')));
  });
  child.removeAllListeners('exit');

  let stopped = false;
  async function stop() {
    if (stopped) return;
    stopped = true;
    if (child.exitCode === null && child.signalCode === null) {
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(timer);
    }
    if (!process.env.ZARVO_KEEP_TMP) fs.rmSync(tmp, { recursive: true, force: true });
  }

  return {
    baseUrl: 'http://127.0.0.1:' + port,
    port,
    siteDir,
    db,
    query: (which, sqlText) => querySql(db[which], sqlText),
    logs: () => stderr,
    stop,
  };
}

module.exports = { startServer, runSql, querySql, ROOT };
