// One chat-completions request with the official OpenAI SDK, shaped like one of
// ours, so a recording server can set the two side by side.
//   node openai_chat_request.mjs <base URL> json_object|json_schema|text
import OpenAI from 'openai';

const [baseURL, mode] = process.argv.slice(2);
const client = new OpenAI({ apiKey: 'sk-test', baseURL, maxRetries: 0, timeout: 60_000 });
const messages = [
  { role: 'system', content: 'You review code.' },
  { role: 'user', content: 'Review this.' },
];
const shapes = {
  json_object: { model: 'gpt-5', messages, response_format: { type: 'json_object' }, max_completion_tokens: 70, reasoning_effort: 'minimal' },
  json_schema: {
    model: 'gpt-5.1',
    messages,
    response_format: { type: 'json_schema', json_schema: { name: 'review', strict: true, schema: { type: 'object', properties: { ok: { type: 'boolean' } } } } },
    reasoning_effort: 'low',
  },
  text: { model: 'gpt-5', messages },
};

const out = { mode };
try {
  const completion = await client.chat.completions.create(shapes[mode]);
  out.content = completion.choices[0].message.content;
} catch (err) {
  out.error = String(err?.message);
}
process.stdout.write(JSON.stringify(out) + '\n');
