// Answers JSONPath queries with the npm jsonpath-rfc9535 package: reads
// {"doc": ..., "queries": [...]} from the file named first, prints one
// {"ok": bool, "nodes": [...]} per query as a JSON array.
import { readFileSync } from 'node:fs';
import { query } from 'jsonpath-rfc9535';

const input = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const out = input.queries.map((q) => {
  try {
    return { ok: true, nodes: query(input.doc, q) };
  } catch (e) {
    return { ok: false };
  }
});
process.stdout.write(JSON.stringify(out));
