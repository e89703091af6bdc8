// The tool list every client must see, written out from the documented descriptions and
// argument tables.
const optionalInteger = (description, format) => ({
  description, type: ['integer', 'null'], format, minimum: 0,
});

export const expectedTools = [
  {
    name: 'fetch',
    description: 'Fetch one block by ISA (isa_v1:...). Returns a single BlockPacket or an error. ' +
      'Walk with prev_isa/next_isa from the packet. Only quote when quotable is true.',
    inputSchema: {
      $schema: 'https://json-schema.org/draft/2020-12/schema',
      type: 'object',
      properties: {
        isa: {
          description: 'Canonical `isa_v1:<qid_hex32>:<block_id>:<owner_hex16>`.',
          type: 'string',
        },
      },
      required: ['isa'],
    },
  },
  {
    name: 'library',
    description: 'List the governed catalog for this tenant (titles, authors, editions, sample ' +
      'caps). Does not debit a search.',
    inputSchema: { type: 'object', properties: {} },
  },
  {
    name: 'search',
    description: 'Search governed excerpts along Cadence Lines™ (all_results=true skips contour, ' +
      'same as desk All results). Optional max_chain caps chained hits (0 or omitted = no cap, ' +
      '1 = single-chunk). Optional preprocessing is direct (default) or hyde: hyde asks Larch to ' +
      'search with a hypothetical answer. Walk neighbors via prev_isa/next_isa with fetch. Only ' +
      'quote text when verification_status is passed.',
    inputSchema: {
      $schema: 'https://json-schema.org/draft/2020-12/schema',
      type: 'object',
      properties: {
        q: {
          description: 'Natural-language search query against the governed corpus.',
          type: 'string',
        },
        all_results: {
          description: 'When true, skip MV6 family contour (desk **All results**).',
          type: 'boolean',
          default: false,
        },
        max_chain: optionalInteger(
          'Max chained-response length. Omitted or 0: no cap. 1: single-chunk.\n' +
          '2+: skip a hit whose first-block chunk count is longer than this.\n' +
          'Same field name as Larch `QueryRequest.max_chain`.', 'uint32'),
        preprocessing: {
          description: 'Optional search preprocessing: `direct` (default) or `hyde`.\n' +
            'Copied onto the Larch body. MCP does not write a hypothetical answer.\n\n' +
            'r[impl integrator.mcp.tools.preprocessing]',
          anyOf: [{ $ref: '#/$defs/PreprocessingArg' }, { type: 'null' }],
        },
      },
      required: ['q'],
      $defs: {
        PreprocessingArg: {
          description: "The MCP tool's view of Larch `preprocessing`.\n\n" +
            'This mirrors the SDK enum so `tools/list` carries a real string enum, and so\n' +
            'an unknown value fails the tool call with a decode error that names the field.\n' +
            'A value that decodes here is then copied as-is onto the Larch body.\n\n' +
            'r[impl integrator.mcp.tools.preprocessing]',
          oneOf: [
            {
              description: "Larch embeds the typed question. This is today's search.",
              type: 'string',
              const: 'direct',
            },
            {
              description: 'Larch writes a hypothetical answer and embeds that text.',
              type: 'string',
              const: 'hyde',
            },
          ],
        },
      },
    },
  },
  {
    name: 'survey_veins',
    description: 'Inventory the vein library in one call: list, filter, sort, and describe. ' +
      'Rows are largest first and carry identifier, size, timestamp, description and hash, all ' +
      'read from the stored vein. Optional min_size_bytes (never below 65536), rows (at most ' +
      '50; more is an error), and cursor (the opaque next_cursor from the prior page). A ' +
      'changed vein invalidates the cursor: start again from the beginning. Does not debit a ' +
      'search and does not expose cob files.',
    inputSchema: {
      $schema: 'https://json-schema.org/draft/2020-12/schema',
      type: 'object',
      properties: {
        min_size_bytes: optionalInteger(
          'Minimum vein size in bytes. Optional. The 64 KB floor cannot be lowered.', 'uint64'),
        rows: optionalInteger(
          'Rows to return. Optional. More than 50 is an error, not a clamp.', 'uint'),
        cursor: {
          description: 'Opaque `next_cursor` from the prior page.',
          type: ['string', 'null'],
        },
      },
    },
  },
];

export const expectedInstructions =
  'KESTREL governed retrieval. library lists the catalog (no debit). survey_veins inventories ' +
  'the vein library in one call (no debit). Search uses Cadence Lines™ (all_results skips ' +
  'contour). Walk neighbors with fetch(isa) using prev_isa/next_isa on each BlockPacket. Only ' +
  'treat quote text as authoritative when verification_status is passed or quotable is true.';
