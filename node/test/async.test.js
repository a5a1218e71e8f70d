'use strict';
// The async forms on libuv's thread pool: many calls at once all give their own right results, keys
// stay alive for the calls that use them, and the event loop keeps running during a burst.
const test = require('node:test');
const assert = require('node:assert/strict');
const v8 = require('node:v8');
const vm = require('node:vm');
const { pbkdf2 } = require('node:crypto');
const { promisify } = require('node:util');
const kivsig = require('..');
const { keyPair } = require('./helpers');

const ec = keyPair();
const key = kivsig.PrivateKey.fromPem(ec.privatePem);
const pub = kivsig.PublicKey.fromPem(ec.publicPem);
const stranger = kivsig.PrivateKey.fromPem(keyPair().privatePem);

function settled(promise) {
  return promise.then(
    (ok) => ({ ok }),
    (e) => ({ name: e.name, code: e.code, message: e.message }),
  );
}

function outcome(run) {
  try {
    return { ok: run() };
  } catch (e) {
    return { name: e.name, code: e.code, message: e.message };
  }
}

test('many concurrent checkAsync calls all give their own results', async () => {
  // Sigs for distinct users and app ids, some of which fail in distinct ways; each call's expected
  // outcome is what the sync check gives.
  const calls = [];
  for (let i = 0; i < 24; i += 1) {
    const appId = 1400000000 + i;
    const identifier = `user-${i}`;
    const sig = kivsig.issue(i % 6 === 5 ? stranger : key, appId, identifier, { expire: 1000 + i });
    calls.push([sig, appId, identifier]); // valid, or signed by a stranger (every 6th)
    calls.push([sig, appId, `user-${i + 1}`]); // another identifier
    calls.push([sig, appId + 1, identifier]); // another app id
  }
  const expected = calls.map(([sig, appId, identifier]) =>
    outcome(() => kivsig.check(sig, pub, appId, identifier)),
  );
  assert.ok(expected.some((e) => e.ok) && expected.some((e) => e.code === 8));

  const rounds = 12;
  const pending = [];
  for (let r = 0; r < rounds; r += 1) {
    calls.forEach(([sig, appId, identifier], i) => {
      const k = (r + i) % 2 === 0 ? pub : ec.publicPem;
      pending.push(settled(kivsig.checkAsync(sig, k, appId, identifier)).then((got) => [i, got]));
    });
  }
  const results = await Promise.all(pending);
  assert.equal(results.length, rounds * calls.length);
  for (const [i, got] of results) assert.deepEqual(got, expected[i], `call ${i}`);
});

test('many concurrent issueAsync calls issue what they were asked', async () => {
  const pending = [];
  for (let i = 0; i < 200; i += 1) {
    const k = i % 2 === 0 ? key : ec.privatePem;
    pending.push(kivsig.issueAsync(k, 7, `user-${i}`, { expire: 100 + i }));
  }
  const sigs = await Promise.all(pending);
  sigs.forEach((sig, i) => {
    assert.equal(kivsig.check(sig, pub, 7, `user-${i}`).expire, 100 + i);
  });
});

test('a key collected while its calls wait stays alive for them', async () => {
  v8.setFlagsFromString('--expose-gc');
  const gc = vm.runInNewContext('gc');
  const sig = kivsig.issue(key, 9, 'kelomar');
  // Slow key derivations hold every pool thread, so the checks queued behind them are still waiting
  // when the key object is collected.
  const poolSize = Number(process.env.UV_THREADPOOL_SIZE) || 4;
  const blockers = Array.from({ length: poolSize }, () =>
    promisify(pbkdf2)('secret', 'salt', 300000, 32, 'sha256'),
  );
  const [pending, weak] = ((pem) => {
    const transient = kivsig.PublicKey.fromPem(pem);
    const calls = Array.from({ length: 300 }, () =>
      kivsig.checkAsync(sig, transient, 9, 'kelomar'),
    );
    return [calls, new WeakRef(transient)];
  })(ec.publicPem);
  await new Promise((resolve) => setImmediate(resolve));
  gc();
  assert.equal(weak.deref(), undefined, 'the key object was not collected');
  for (const result of await Promise.all(pending)) assert.equal(result.expire, 15552000);
  await Promise.all(blockers);
});

test('the event loop keeps ticking during a burst of checkAsync calls', async () => {
  const sig = kivsig.issue(key, 9, 'kelomar');
  // 2000 checks with 64 in flight at a time, as a busy server has them: each completion starts the
  // next one. (libuv settles all the calls that completed since its last turn in one go, so with
  // thousands in flight a turn can be long without any call blocking the loop.)
  const total = 2000;
  const inFlight = 64;
  let started = 0;
  let done = 0;
  let wrong = 0;
  const seen = []; // `done` at each timer tick
  const timer = setInterval(() => seen.push(done), 1);
  const worker = async () => {
    while (started < total) {
      started += 1;
      const result = await kivsig.checkAsync(sig, pub, 9, 'kelomar');
      if (result.expire !== 15552000) wrong += 1;
      done += 1;
    }
  };
  await Promise.all(Array.from({ length: inFlight }, worker));
  clearInterval(timer);
  assert.equal(done, total);
  assert.equal(wrong, 0);
  // Timers ran while checks were still completing, and the checks went on between ticks. Checks
  // run on the main thread would show no tick at all before the last one is done.
  const during = seen.filter((n) => n > 0 && n < total);
  assert.ok(during.length >= 3, `only ${during.length} ticks during the burst: ${seen}`);
  assert.ok(new Set(during).size >= 3, `no progress between ticks: ${during}`);
});
