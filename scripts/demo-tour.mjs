// The demo's scripted session, run by scripts/demo with the official MCP client: the handshake,
// the tool list, the catalog, a search and a walk to the next block of the first hit.
//   node scripts/demo-tour.mjs http    (DEMO_URL and DEMO_TOKEN name the server and the token)
//   node scripts/demo-tour.mjs stdio   (runs build/bin/larch_mcp stdio with this environment)
import { Client, StreamableHTTPClientTransport } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';

const mode = process.argv[2] ?? 'http';
const transport = mode === 'stdio'
  ? new StdioClientTransport({
    command: 'build/bin/larch_mcp', args: ['stdio'], env: { ...process.env }, stderr: 'inherit',
  })
  : new StreamableHTTPClientTransport(new URL(process.env.DEMO_URL),
    { authProvider: { token: async () => process.env.DEMO_TOKEN } });

function show(title, text, max = 1200) {
  console.log(`\n== ${title}`);
  console.log(text.length > max ? `${text.slice(0, max)}\n... (${text.length} characters in all)` : text);
}

function textOf(result) {
  return result.content.map((c) => c.text).join('\n');
}

const client = new Client({ name: 'demo-tour', version: '1' });
await client.connect(transport);
show(`connected over ${mode}`, JSON.stringify({
  server: client.getServerVersion(),
  instructions: client.getInstructions(),
  session: transport.sessionId,
}, null, 2));

const tools = await client.listTools();
show('tools/list', tools.tools.map((t) => `${t.name}: ${t.description}`).join('\n\n'));

const library = await client.callTool({ name: 'library', arguments: {} });
show('library', textOf(library));

const search = await client.callTool({ name: 'search', arguments: { q: 'the lord is my shepherd' } }, {
  onprogress: (p) => show('progress', JSON.stringify(p), 400),
});
show(`search "the lord is my shepherd"${search.isError ? ' (error)' : ''}`, textOf(search));
if (!search.isError) {
  const next = JSON.parse(textOf(search)).results?.[0]?.next_isa?.canonical;
  if (next) {
    const walked = await client.callTool({ name: 'fetch', arguments: { isa: next } });
    show(`fetch ${next}`, textOf(walked));
  }
}
await client.close();
