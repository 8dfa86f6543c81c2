// Runs s3rver on 127.0.0.1 for the test suites and benchmarks.
//   node serve.js DIRECTORY BUCKET [BUCKET...]
// Binds a free port, creates the buckets, then prints "PORT <n>" on stdout. Stops on SIGTERM or
// SIGINT, and when stdin closes (the process that started it has gone).
'use strict';

const path = require('path');
const S3rver = require(path.join(__dirname, 'node_modules', 's3rver'));

const [directory, ...buckets] = process.argv.slice(2);
if (!directory || buckets.length === 0) {
  process.stderr.write('usage: node serve.js DIRECTORY BUCKET [BUCKET...]\n');
  process.exit(2);
}

const server = new S3rver({
  address: '127.0.0.1',
  port: 0,
  silent: true,
  directory,
  vhostBuckets: false,
  configureBuckets: buckets.map((name) => ({ name })),
});

let stopping = false;
function stop() {
  if (stopping) return;
  stopping = true;
  server.close(() => process.exit(0));
  setTimeout(() => process.exit(0), 2000).unref();
}

server.run((err, address) => {
  if (err) {
    process.stderr.write(`s3rver failed to start: ${err && err.message}\n`);
    process.exit(1);
  }
  process.stdout.write(`PORT ${address.port}\n`);
});

process.on('SIGTERM', stop);
process.on('SIGINT', stop);
process.stdin.on('end', stop);
process.stdin.on('error', stop);
process.stdin.resume();
