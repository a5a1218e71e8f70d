'use strict';
// Shared pieces of the tests: key pairs made at run time, the console tool, and token bytes.
const { generateKeyPairSync } = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

// keyPair makes a key pair as PEM texts: P-256 by default (private key as a traditional
// "EC PRIVATE KEY" block, as `openssl ecparam -genkey` writes it), or RSA of 1024 bits, whose PEM
// text fits the 1024 bytes the console tool reads of a key file.
function keyPair(type = 'ec') {
  const options =
    type === 'rsa'
      ? { modulusLength: 1024, privateKeyEncoding: { type: 'pkcs8', format: 'pem' } }
      : { namedCurve: 'P-256', privateKeyEncoding: { type: 'sec1', format: 'pem' } };
  const { privateKey, publicKey } = generateKeyPairSync(type, {
    ...options,
    publicKeyEncoding: { type: 'spki', format: 'pem' },
  });
  return { privatePem: privateKey, publicPem: publicKey };
}

// toolPath is the console tool the Makefile names in KIVSIG_TOOL. Without it the tests that need
// it fail: they are the proof that both implementations agree.
function toolPath() {
  const tool = process.env.KIVSIG_TOOL;
  if (!tool) {
    throw new Error(
      'KIVSIG_TOOL is not set: run `make node-test`, or set it to the built tool ' +
        '(build/tool/kivsig)',
    );
  }
  fs.accessSync(tool, fs.constants.X_OK);
  return tool;
}

// runTool runs the tool and returns its standard output; it exits 0 whenever a command ran.
function runTool(...args) {
  const run = spawnSync(toolPath(), args, { encoding: 'utf8' });
  if (run.error) throw run.error;
  if (run.status !== 0) throw new Error(`tool exited ${run.status}: ${run.stdout}${run.stderr}`);
  return run.stdout;
}

// tempDir makes a private folder that is removed when the process ends.
function tempDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kivsig-node-'));
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

module.exports = { keyPair, toolPath, runTool, tempDir };
