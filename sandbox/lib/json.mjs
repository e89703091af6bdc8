// Strict JSON reading for request bodies.
//
// JSON.parse silently keeps the last of two equal keys and turns 1.0 into 1, so a
// client that writes a duplicate key or a fraction where an integer belongs would go
// unnoticed. This reader keeps every number's source text and refuses duplicates,
// and the record decoder below checks types, ranges, key order and unknown keys.

export class BadRequest extends Error {
  constructor(reason, message) {
    super(message);
    this.reason = reason;
  }
}

const MAX_DEPTH = 64;

// Parses text into a tree of nodes:
//   {type:'object', entries:[[key,node],...]}, {type:'array', items:[node,...]},
//   {type:'string', value}, {type:'number', text, value}, {type:'bool', value}, {type:'null'}
export function parseStrict(text) {
  let i = 0;
  const fail = (msg) => {
    throw new BadRequest('malformed_json', `malformed JSON at offset ${i}: ${msg}`);
  };
  const ws = () => {
    while (i < text.length) {
      const c = text.charCodeAt(i);
      if (c === 0x20 || c === 0x09 || c === 0x0a || c === 0x0d) i++;
      else break;
    }
  };
  const str = () => {
    // caller saw the opening quote
    i++;
    let out = '';
    for (;;) {
      if (i >= text.length) fail('unterminated string');
      const c = text.charCodeAt(i);
      if (c === 0x22) {
        i++;
        return out;
      }
      if (c < 0x20) fail('control character in string');
      if (c === 0x5c) {
        const e = text[i + 1];
        i += 2;
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            const hex = text.slice(i, i + 4);
            if (!/^[0-9a-fA-F]{4}$/.test(hex)) fail('bad \\u escape');
            out += String.fromCharCode(parseInt(hex, 16));
            i += 4;
            break;
          }
          default:
            fail('bad escape');
        }
        continue;
      }
      out += text[i];
      i++;
    }
  };
  const num = () => {
    const m = /^-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?/.exec(text.slice(i, i + 400));
    if (!m) fail('bad number');
    i += m[0].length;
    const value = Number(m[0]);
    if (!Number.isFinite(value)) fail('number out of range');
    return { type: 'number', text: m[0], value };
  };
  const value = (depth) => {
    if (depth > MAX_DEPTH) fail('nesting too deep');
    ws();
    if (i >= text.length) fail('unexpected end');
    const c = text[i];
    if (c === '{') {
      i++;
      const entries = [];
      const seen = new Set();
      ws();
      if (text[i] === '}') {
        i++;
        return { type: 'object', entries };
      }
      for (;;) {
        ws();
        if (text[i] !== '"') fail('expected a key');
        const key = str();
        if (seen.has(key)) throw new BadRequest('duplicate_key', `duplicate key "${key}"`);
        seen.add(key);
        ws();
        if (text[i] !== ':') fail('expected ":"');
        i++;
        entries.push([key, value(depth + 1)]);
        ws();
        if (text[i] === ',') {
          i++;
          continue;
        }
        if (text[i] === '}') {
          i++;
          return { type: 'object', entries };
        }
        fail('expected "," or "}"');
      }
    }
    if (c === '[') {
      i++;
      const items = [];
      ws();
      if (text[i] === ']') {
        i++;
        return { type: 'array', items };
      }
      for (;;) {
        items.push(value(depth + 1));
        ws();
        if (text[i] === ',') {
          i++;
          continue;
        }
        if (text[i] === ']') {
          i++;
          return { type: 'array', items };
        }
        fail('expected "," or "]"');
      }
    }
    if (c === '"') return { type: 'string', value: str() };
    if (c === '-' || (c >= '0' && c <= '9')) return num();
    if (text.startsWith('true', i)) {
      i += 4;
      return { type: 'bool', value: true };
    }
    if (text.startsWith('false', i)) {
      i += 5;
      return { type: 'bool', value: false };
    }
    if (text.startsWith('null', i)) {
      i += 4;
      return { type: 'null' };
    }
    fail('unexpected character');
  };
  const root = value(0);
  ws();
  if (i !== text.length) fail('trailing characters');
  return root;
}

// Decodes request bytes: UTF-8 (fatal on invalid sequences), then strict JSON.
export function parseBody(bytes) {
  if (bytes.length === 0) throw new BadRequest('empty_body', 'request body is empty');
  let text;
  try {
    text = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(bytes);
  } catch {
    throw new BadRequest('invalid_utf8', 'request body is not valid UTF-8');
  }
  return parseStrict(text);
}

const UINT_MAX = { u8: 255, u16: 65535, u32: 4294967295, u64: Number.MAX_SAFE_INTEGER };

function typeName(node) {
  return node.type === 'bool' ? 'boolean' : node.type;
}

function wrongType(where, expected, node) {
  return new BadRequest('invalid_type', `${where}: expected ${expected}, got ${typeName(node)}`);
}

// Field kinds: 'string', 'bool', 'number', 'u8', 'u16', 'u32', 'u64',
// {list: kind}, {record: fields}, {enum: [texts]}.
function decodeValue(node, kind, where) {
  if (typeof kind === 'string') {
    switch (kind) {
      case 'string':
        if (node.type !== 'string') throw wrongType(where, 'a string', node);
        return node.value;
      case 'bool':
        if (node.type !== 'bool') throw wrongType(where, 'a boolean', node);
        return node.value;
      case 'number':
        if (node.type !== 'number') throw wrongType(where, 'a number', node);
        return node.value;
      default: {
        const max = UINT_MAX[kind];
        if (max === undefined) throw new Error(`unknown field kind ${kind}`);
        if (node.type !== 'number') throw wrongType(where, `an integer (${kind})`, node);
        if (!/^-?(0|[1-9][0-9]*)$/.test(node.text)) {
          throw new BadRequest('invalid_integer', `${where}: expected an integer, got ${node.text}`);
        }
        if (node.value < 0 || node.value > max) {
          throw new BadRequest('out_of_range', `${where}: ${node.text} is outside the range of ${kind}`);
        }
        return node.value;
      }
    }
  }
  if (kind.list) {
    if (node.type !== 'array') throw wrongType(where, 'an array', node);
    return node.items.map((item, n) => decodeValue(item, kind.list, `${where}[${n}]`));
  }
  if (kind.enum) {
    if (node.type !== 'string') throw wrongType(where, 'a string', node);
    if (!kind.enum.includes(node.value)) {
      throw new BadRequest('invalid_enum', `${where}: "${node.value}" is not one of ${kind.enum.join(', ')}`);
    }
    return node.value;
  }
  if (kind.record) return decodeRecord(node, kind.record, where);
  throw new Error('unknown field kind');
}

// Decodes an object against a field table. Each field: {key, kind, required, nullable}.
// Unknown keys, keys out of table order, missing required keys and nulls where the
// field is not nullable are refused: a client that writes records in their declared
// order, omitting absent optionals, passes; anything else is a client fault.
export function decodeRecord(node, fields, where = 'body') {
  if (node.type !== 'object') throw wrongType(where, 'an object', node);
  const out = {};
  let lastIndex = -1;
  for (const [key, child] of node.entries) {
    const index = fields.findIndex((f) => f.key === key);
    const path = where === 'body' ? key : `${where}.${key}`;
    if (index < 0) throw new BadRequest('unknown_field', `${path}: unknown field`);
    if (index < lastIndex) {
      throw new BadRequest('field_order', `${path}: must come before ${fields[lastIndex].key}`);
    }
    lastIndex = index;
    const field = fields[index];
    if (child.type === 'null') {
      if (!field.nullable) throw new BadRequest('invalid_null', `${path}: null is not allowed`);
      out[key] = null;
      continue;
    }
    out[key] = decodeValue(child, field.kind, path);
  }
  for (const field of fields) {
    if (field.required && !(field.key in out)) {
      const path = where === 'body' ? field.key : `${where}.${field.key}`;
      throw new BadRequest('missing_field', `${path}: required field is missing`);
    }
  }
  return out;
}
