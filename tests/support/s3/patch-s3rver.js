// Patches the test copy of s3rver 3.7.1 (idempotent; run by scripts/setup.sh after npm ci).
//
// s3rver's signature-version-2 check for header-signed requests builds its string to sign without
// the Date line: parseHeader() returns the request's timestamp, and the caller drops it, so every
// correctly signed request is refused with 403 SignatureDoesNotMatch. S3 signs the Date header's
// value there, or an empty line when the request carries x-amz-date (which is then signed among
// the x-amz-* headers). This puts that line back; wrong signatures are still refused.
'use strict';

const fs = require('fs');
const path = require('path');

const file = path.join(__dirname, 'node_modules', 's3rver', 'lib', 'middleware', 'authentication.js');
const marker = '/* orvi test patch: SigV2 Date line */';
const anchor = '      const result = parseHeader(ctx.headers);\n      ({ signature, signatureProvided } = result);\n';
const addition =
  `      ${marker}\n` +
  "      canonicalRequest.timestamp = 'x-amz-date' in ctx.headers ? '' : result.timestamp;\n";

if (!fs.existsSync(file)) {
  process.stderr.write(`patch-s3rver: ${file} is missing; run npm ci first\n`);
  process.exit(1);
}
const text = fs.readFileSync(file, 'utf8');
if (text.includes(marker)) process.exit(0);
const at = text.indexOf(anchor);
if (at < 0 || text.indexOf(anchor, at + 1) >= 0) {
  process.stderr.write('patch-s3rver: the expected s3rver 3.7.1 source was not found; not patched\n');
  process.exit(1);
}
fs.writeFileSync(file, text.slice(0, at + anchor.length) + addition + text.slice(at + anchor.length));
