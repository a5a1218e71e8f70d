'use strict';
// Builds the addon with node-gyp against the headers of the Node.js that runs this script when
// they are installed beside it (<prefix>/include/node, as Debian's and NodeSource's packages
// install them), so that nothing is downloaded. A nodedir set in npm's configuration
// (npm_config_nodedir) wins; without either, node-gyp fetches the headers as it always does.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const args = ['rebuild'];
if (!process.env.npm_config_jobs) args.push('--jobs=max');
if (!process.env.npm_config_nodedir) {
  const prefix = path.resolve(path.dirname(process.execPath), '..');
  if (fs.existsSync(path.join(prefix, 'include', 'node', 'common.gypi'))) {
    args.push(`--nodedir=${prefix}`);
  }
}

// npm names its own node-gyp for lifecycle scripts; by hand, the one on PATH is taken.
const gyp = process.env.npm_config_node_gyp;
const run = gyp
  ? spawnSync(process.execPath, [gyp, ...args], { stdio: 'inherit' })
  : spawnSync('node-gyp', args, { stdio: 'inherit', shell: process.platform === 'win32' });
if (run.error) {
  console.error(`kivsig: cannot run node-gyp: ${run.error.message}`);
  process.exit(1);
}
process.exit(run.status === null ? 1 : run.status);
