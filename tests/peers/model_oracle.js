// Reads one answer of the scripted model peer with the vendors' own npm
// clients (and the eventsource-parser package for the raw event stream), and
// prints what they saw as one JSON line. Tests compare it with what the C++
// client reads from the same transcript, so the peer and the client cannot be
// wrong in the same way.
//
//   node model_oracle.js <openai-stream|openai-complete|anthropic-stream|ollama-stream|sse-raw> <base url>
'use strict';

const OpenAI = require('openai');
const Anthropic = require('@anthropic-ai/sdk');
const { Ollama } = require('ollama');

async function openaiStream(base) {
  const client = new OpenAI({ apiKey: 'sk-oracle', baseURL: base + '/v1', maxRetries: 0 });
  const stream = await client.chat.completions.create({
    model: 'gpt-4o-mini',
    messages: [{ role: 'user', content: 'hi' }],
    stream: true,
    stream_options: { include_usage: true },
  });
  let text = '';
  let finish = null;
  let usage = null;
  let chunks = 0;
  for await (const chunk of stream) {
    chunks++;
    for (const c of chunk.choices) {
      if (c.delta && c.delta.content) text += c.delta.content;
      if (c.finish_reason) finish = c.finish_reason;
    }
    if (chunk.usage) usage = chunk.usage;
  }
  return { text, finish, usage, chunks };
}

async function openaiComplete(base) {
  const client = new OpenAI({ apiKey: 'sk-oracle', baseURL: base + '/v1', maxRetries: 0 });
  const r = await client.chat.completions.create({ model: 'gpt-4o-mini', messages: [{ role: 'user', content: 'hi' }] });
  return { text: r.choices[0].message.content, finish: r.choices[0].finish_reason, usage: r.usage };
}

async function anthropicStream(base) {
  const client = new Anthropic({ apiKey: 'ak-oracle', baseURL: base, maxRetries: 0 });
  const stream = await client.messages.create({
    model: 'claude-3-5-sonnet-20241022',
    max_tokens: 64,
    messages: [{ role: 'user', content: 'hi' }],
    stream: true,
  });
  let text = '';
  let thinking = '';
  let signature = '';
  const toolJson = {};
  let citations = 0;
  const events = [];
  let stop = null;
  for await (const ev of stream) {
    events.push(ev.type);
    if (ev.type === 'content_block_delta') {
      const d = ev.delta;
      if (d.type === 'text_delta') text += d.text;
      if (d.type === 'thinking_delta') thinking += d.thinking;
      if (d.type === 'signature_delta') signature += d.signature;
      if (d.type === 'input_json_delta') toolJson[ev.index] = (toolJson[ev.index] || '') + d.partial_json;
      if (d.type === 'citations_delta') citations++;
    }
    if (ev.type === 'content_block_start' && ev.content_block.citations) citations += ev.content_block.citations.length;
    if (ev.type === 'message_delta' && ev.delta.stop_reason && stop === null) stop = ev.delta.stop_reason;
  }
  return { text, thinking, signature, tool_json: toolJson, citations, events, stop };
}

async function ollamaStream(base) {
  const client = new Ollama({ host: base });
  const stream = await client.chat({ model: 'llama3.2', messages: [{ role: 'user', content: 'hi' }], stream: true });
  let text = '';
  let last = null;
  for await (const part of stream) {
    text += part.message.content;
    last = part;
  }
  return { text, done_reason: last.done_reason, eval_count: last.eval_count, prompt_eval_count: last.prompt_eval_count };
}

async function sseRaw(base) {
  const { createParser } = await import('eventsource-parser');
  const events = [];
  const parser = createParser({
    onEvent: (e) => events.push({ event: e.event || 'message', data: e.data, id: e.id || '' }),
    onRetry: (ms) => events.push({ retry: ms }),
  });
  const res = await fetch(base + '/raw', { method: 'POST', body: '{}', headers: { 'content-type': 'application/json' } });
  const decoder = new TextDecoder();
  for await (const chunk of res.body) parser.feed(decoder.decode(chunk, { stream: true }));
  parser.reset({ consume: true });
  return { events };
}

const modes = {
  'openai-stream': openaiStream,
  'openai-complete': openaiComplete,
  'anthropic-stream': anthropicStream,
  'ollama-stream': ollamaStream,
  'sse-raw': sseRaw,
};

modes[process.argv[2]](process.argv[3]).then(
  (out) => process.stdout.write(JSON.stringify(out) + '\n'),
  (err) => {
    process.stdout.write(JSON.stringify({ error: String(err && err.message ? err.message : err) }) + '\n');
    process.exitCode = 1;
  },
);
