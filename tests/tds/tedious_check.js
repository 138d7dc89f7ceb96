// Checks the TDS test server with an independent SQL Server client, tedious.
// Run by run_tedious_check.py, which starts the server on a fresh database and passes
// TDS_PORT, TDS_USER and TDS_PASSWORD. Prints one line per check and a closing
// "N passed, N failed" line; exits non-zero when a check failed.
'use strict';
const assert = require('node:assert/strict');
const { Connection, Request, TYPES } = require('tedious');

const port = Number(process.env.TDS_PORT);
const user = process.env.TDS_USER;
const password = process.env.TDS_PASSWORD;

function connect(pass) {
  return new Promise((resolve, reject) => {
    const conn = new Connection({
      server: '127.0.0.1',
      authentication: { type: 'default', options: { userName: user, password: pass } },
      options: {
        port,
        database: 'CONFIG',
        encrypt: false,
        trustServerCertificate: true,
        rowCollectionOnRequestCompletion: true,
        connectTimeout: 10000,
        requestTimeout: 10000,
      },
    });
    conn.on('connect', (err) => (err ? reject(err) : resolve(conn)));
    conn.on('error', () => {});
    conn.connect();
  });
}

// Runs a statement; resolves with { rows, rowCount } where each row is a list of
// { value, type, name }.
function run(conn, sql, params = []) {
  return new Promise((resolve, reject) => {
    const req = new Request(sql, (err, rowCount, rows) => {
      if (err) return reject(err);
      resolve({
        rowCount,
        rows: (rows || []).map((r) =>
          r.map((c) => ({ value: c.value, type: c.metadata.type.name, name: c.metadata.colName }))),
      });
    });
    for (const [name, type, value] of params) req.addParameter(name, type, value);
    conn.execSql(req);
  });
}

function tx(conn, what) {
  return new Promise((resolve, reject) => conn[what]((err) => (err ? reject(err) : resolve())));
}

const checks = [];
function check(name, fn) {
  checks.push({ name, fn });
}

check('wrong password is refused with SQL Server\'s login error', async () => {
  await assert.rejects(connect('not-' + password), (err) => {
    assert.match(err.message, /Login failed for user '[^']+'\./);
    return true;
  });
});

check('parameterised query: Thai text, bigint and a repeated parameter come back typed', async () => {
  const conn = await connect(password);
  try {
    const thai = 'สวัสดีครับ ราคา ๑๒๓ บาท';
    const r = await run(conn, 'SELECT @p1 AS t, @p2 AS n, @p1 AS again, @p3 AS absent',
      [['p1', TYPES.NVarChar, thai], ['p2', TYPES.BigInt, '5000000000'], ['p3', TYPES.NVarChar, null]]);
    assert.equal(r.rows.length, 1);
    const [t, n, again, absent] = r.rows[0];
    assert.equal(t.value, thai);
    assert.equal(t.type, 'NVarChar');
    assert.equal(String(n.value), '5000000000');
    assert.equal(again.value, thai);
    assert.equal(absent.value, null);
  } finally {
    conn.close();
  }
});

check('column types from the schema: int, bigint, nvarchar, float, decimal, date, time, datetime2', async () => {
  const conn = await connect(password);
  try {
    const r = await run(conn,
      'SELECT I, B, S, F, D, DT, TM, DT2, N FROM CONFIG.dbo.TDS_CHECK WHERE S = @p1 ORDER BY I',
      [['p1', TYPES.NVarChar, 'ข่าว']]);
    assert.equal(r.rows.length, 1);
    const byName = Object.fromEntries(r.rows[0].map((c) => [c.name, c]));
    assert.deepEqual(Object.fromEntries(Object.entries(byName).map(([k, c]) => [k, c.type])), {
      I: 'IntN', B: 'IntN', S: 'NVarChar', F: 'FloatN', D: 'DecimalN', DT: 'Date', TM: 'Time',
      DT2: 'DateTime2', N: 'IntN',
    });
    assert.equal(byName.I.value, 7);
    assert.equal(String(byName.B.value), '9007199254740993');
    assert.equal(byName.S.value, 'ข่าว');
    assert.equal(byName.F.value, 2.5);
    assert.equal(byName.D.value, 1234.56);
    assert.equal(byName.DT.value.toISOString(), '2025-03-07T00:00:00.000Z');
    assert.equal(byName.TM.value.toISOString(), '1970-01-01T14:05:09.250Z');
    assert.equal(byName.DT2.value.toISOString(), '2025-03-07T14:05:09.123Z');
    assert.equal(byName.N.value, null);
  } finally {
    conn.close();
  }
});

check('text compares without regard to letter case; identity ids; row counts', async () => {
  const conn = await connect(password);
  try {
    const ins = await run(conn, 'INSERT INTO CONFIG.dbo.TDS_CHECK (I, S) VALUES (@p1, @p2)',
      [['p1', TYPES.Int, 8], ['p2', TYPES.NVarChar, 'Mixed Case']]);
    assert.equal(ins.rowCount, 1);
    const r = await run(conn, "SELECT ID FROM CONFIG.dbo.TDS_CHECK WHERE S = 'MIXED case'");
    assert.equal(r.rows.length, 1);
    assert.ok(r.rows[0][0].value > 1, 'the database assigned the id');
    const upd = await run(conn, 'UPDATE CONFIG.dbo.TDS_CHECK SET F = 1 WHERE I >= @p1', [['p1', TYPES.Int, 0]]);
    assert.equal(upd.rowCount, 2);
  } finally {
    conn.close();
  }
});

check('transactions through the transaction manager: rollback undoes, commit keeps', async () => {
  const conn = await connect(password);
  try {
    await tx(conn, 'beginTransaction');
    await run(conn, "INSERT INTO CONFIG.dbo.TDS_CHECK (I, S) VALUES (100, 'rolled back')");
    await tx(conn, 'rollbackTransaction');
    await tx(conn, 'beginTransaction');
    await run(conn, "INSERT INTO CONFIG.dbo.TDS_CHECK (I, S) VALUES (101, 'committed')");
    await tx(conn, 'commitTransaction');
    const r = await run(conn, 'SELECT I FROM CONFIG.dbo.TDS_CHECK WHERE I >= 100 ORDER BY I');
    assert.deepEqual(r.rows.map((row) => row[0].value), [101]);
  } finally {
    conn.close();
  }
});

check('errors carry SQL Server\'s number and text; the connection stays usable', async () => {
  const conn = await connect(password);
  try {
    await assert.rejects(run(conn, 'SELECT * FROM CONFIG.dbo.NO_SUCH_TABLE'), (err) => {
      assert.equal(err.number, 208);
      assert.match(err.message, /Invalid object name/);
      return true;
    });
    await assert.rejects(
      run(conn, 'INSERT INTO CONFIG.dbo.TDS_CHECK (I, DT) VALUES (9, @p1)', [['p1', TYPES.NVarChar, 'not a date']]),
      (err) => {
        assert.equal(err.number, 241);
        assert.match(err.message, /Conversion failed when converting date and\/or time from character string/);
        return true;
      });
    const r = await run(conn, 'SELECT 1 AS one');
    assert.equal(r.rows[0][0].value, 1);
  } finally {
    conn.close();
  }
});

check('the fail rule makes a chosen statement fail', async () => {
  const conn = await connect(password);
  try {
    await assert.rejects(run(conn, "SELECT 'tedious-doomed'"), /fail rule/);
    const r = await run(conn, "SELECT 'tedious-fine'");
    assert.equal(r.rows[0][0].value, 'tedious-fine');
  } finally {
    conn.close();
  }
});

(async () => {
  let passed = 0;
  let failed = 0;
  for (const { name, fn } of checks) {
    try {
      await fn();
      passed += 1;
      console.log(`ok   ${name}`);
    } catch (err) {
      failed += 1;
      console.log(`FAIL ${name}\n     ${String(err && err.stack || err).split('\n').join('\n     ')}`);
    }
  }
  console.log(`tedious: ${passed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
})();
