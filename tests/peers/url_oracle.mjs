// Reads URLs and form-encoded queries the way Node's WHATWG URL does: reads
// {"urls": [...], "queries": [...]} from the file named first and prints
// {"urls": [{"ok", "scheme", "pairs", "href"}], "queries": [pairs]} where
// pairs are the [name, value] entries of URLSearchParams and href the URL
// written back.
import { readFileSync } from 'node:fs';

const input = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const urls = input.urls.map((text) => {
  try {
    const url = new URL(text);
    return { ok: true, scheme: url.protocol.slice(0, -1), pairs: [...new URLSearchParams(url.search)], href: url.href };
  } catch (e) {
    return { ok: false };
  }
});
const queries = input.queries.map((q) => [...new URLSearchParams(q)]);
process.stdout.write(JSON.stringify({ urls, queries }));
