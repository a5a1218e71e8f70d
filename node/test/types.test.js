'use strict';
// index.d.ts describes the package as it is called: test/types/usage.ts, which calls every function
// and marks the calls that must be refused, compiles with tsc --strict.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

test('the TypeScript declarations compile against their use', () => {
  const tsc = require.resolve('typescript/bin/tsc');
  const project = path.join(__dirname, 'types', 'tsconfig.json');
  const run = spawnSync(process.execPath, [tsc, '-p', project], { encoding: 'utf8' });
  assert.equal(run.error, undefined);
  assert.equal(run.stdout + run.stderr, '');
  assert.equal(run.status, 0);
});
