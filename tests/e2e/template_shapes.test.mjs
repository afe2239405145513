// Browser test of the template engine's escaping: each shape (a template
// around a hostile value) is rendered by the engine, loaded in headless
// Chromium and clicked, and pwn() must never run; where the browser can show
// a fault without script (a javascript: URL in a style, a dangerous CSS
// word), a probe reads it back and it must not be there. Each shape that has
// `unsafe` carries what an escaper blind to that context wrote there (this
// engine before it tracked the context): the same check must catch that
// page, so a pass on the engine's page means something. The engine's page
// must also run without script errors (escaping keeps the script working),
// unless the shape's own script cannot parse (`badScript`).
//
//   node tests/e2e/template_shapes.test.mjs <template-shapes binary>   (or VELTO_TEMPLATE_SHAPES=...)
//
// CTest runs it (e2e_template_shapes). Needs node_modules/playwright-core
// and chromium on PATH (or CHROMIUM=...).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chromium } from 'playwright-core';

const RENDER = process.argv[2] || process.env.VELTO_TEMPLATE_SHAPES;
const ORIGIN = 'http://shapes.test';
// Long enough for a click's navigation or an image's error event to run
// script; every `unsafe` page below shows it is.
const SETTLE_MS = 250;

const JS_URL = 'javascript:pwn()';
const styleOf = "document.getElementById('t').getAttribute('style')";
const backgroundOf = "getComputedStyle(document.getElementById('t')).backgroundImage";

const SHAPES = [
  // A URL attribute: its start is judged after leading blanks, as the URL parser strips them.
  {
    name: 'URL after blanks', template: "<a id=t href='  {{.X}}'>x</a>", data: { X: JS_URL }, click: true,
    unsafe: "<a id=t href='  javascript:pwn%28%29'>x</a>",
  },
  {
    name: 'URL after a newline', template: '<a id=t href="\n{{.X}}">x</a>', data: { X: JS_URL }, click: true,
    unsafe: '<a id=t href="\njavascript:pwn%28%29">x</a>',
  },
  { name: 'URL after a tab reference', template: '<a id=t href="&#9;{{.X}}">x</a>', data: { X: JS_URL }, click: true },
  {
    name: 'URL scheme begun by the template', template: '<a id=t href="java{{.X}}">x</a>',
    data: { X: 'script:pwn()' }, click: true, unsafe: '<a id=t href="javascript:pwn%28%29">x</a>',
  },
  {
    name: 'URL scheme split over two values', template: '<a id=t href="{{.X}}{{.Y}}">x</a>',
    data: { X: 'javascript', Y: ':pwn()' }, click: true, unsafe: '<a id=t href="javascript:pwn%28%29">x</a>',
  },
  // Character references in an attribute are decoded before its script reads it.
  {
    name: 'handler string quoted by &quot;', template: "<button id=t onclick='String(&quot;{{.X}}&quot;)'>x</button>",
    data: { X: '+pwn()+' }, click: true,
    unsafe: "<button id=t onclick='String(&quot;&#34;+pwn()+&#34;&quot;)'>x</button>",
  },
  {
    name: 'handler string quoted by &#39;', template: '<button id=t onclick="String(&#39;{{.X}}&#39;)">x</button>',
    data: { X: "'+pwn()+'" }, click: true,
    unsafe: '<button id=t onclick="String(&#39;&#34;&#39;+pwn()+&#39;&#34;&#39;)">x</button>',
  },
  // Template literals: an expression inside ${...}, a string inside a nested literal.
  {
    name: 'template literal substitution', template: '<script>String(`${ {{.X}} }`)</script>', data: { X: 'pwn()' },
    unsafe: '<script>String(`${ pwn() }`)</script>',
  },
  {
    name: 'template literal nested in a substitution', template: '<script>String(`${ `{{.X}}` }`)</script>',
    data: { X: '${pwn()}' }, unsafe: '<script>String(`${ `"${pwn()}"` }`)</script>',
  },
  {
    name: 'template literal: value right after $', template: '<script>String(`${{.X}}`)</script>',
    data: { X: '{pwn()}' }, unsafe: '<script>String(`${pwn()}`)</script>',
  },
  // Regular-expression literals.
  {
    name: 'regular expression in a script', template: "<script>/{{.X}}/.test('')</script>",
    data: { X: 'a/;pwn();//' }, unsafe: "<script>/\"a/;pwn();//\"/.test('')</script>",
  },
  {
    name: 'regular expression after a condition', template: "<script>if (1) /x{{.X}}/.test('')</script>",
    data: { X: 'a/;pwn();//' }, unsafe: "<script>if (1) /x\"a/;pwn();//\"/.test('')</script>",
  },
  {
    name: 'quote inside a regular expression after a condition',
    template: "<script>if (1) /'/.test(''); var s = '{{.X}}';</script>", data: { X: "';pwn();'" },
    unsafe: "<script>if (1) /'/.test(''); var s = '\"';pwn();'\"';</script>",
  },
  // HTML-like comments in scripts, and "<!--<script>" keeping a script open.
  {
    name: 'HTML-like comment opening a script line', template: '<script>var a = 1; <!-- "x\\\nvar b = {{.X}};</script>',
    data: { X: 'pwn()' }, unsafe: '<script>var a = 1; <!-- "x\\\nvar b = pwn();</script>',
  },
  {
    name: 'HTML-like comment closing first on a line', template: '<script>var a = 1;\n--> "x\\\nvar b = {{.X}};</script>',
    data: { X: 'pwn()' }, unsafe: '<script>var a = 1;\n--> "x\\\nvar b = pwn();</script>',
  },
  {
    name: 'script kept open by <!--<script>',
    template: '<script>document.write("<!--<script>")</script><p>{{.X}}</p><script>-->\n</script>',
    data: { X: '/;pwn();//' }, badScript: true,  // the browser's script is the template's own mess
    unsafe: '<script>document.write("<!--<script>")</script><p>/;pwn();//</p><script>-->\n</script>',
  },
  {
    name: 'quote inside an earlier regular expression', template: "<script>var r = /'/; var s = '{{.X}}';</script>",
    data: { X: "';pwn();'" }, unsafe: "<script>var r = /'/; var s = '\"';pwn();'\"';</script>",
  },
  {
    name: 'regular expression in a handler', template: "<button id=t onclick=\"/{{.X}}/.test('')\">x</button>",
    data: { X: 'a/;pwn();//' }, click: true,
    unsafe: "<button id=t onclick=\"/&#34;a/;pwn();//&#34;/.test('')\">x</button>",
  },
  // RCDATA: a value must not finish the element's end tag the template began.
  {
    name: 'textarea end tag finished by a value', template: '<textarea></{{.X}}x><img src=x onerror=pwn()></textarea>',
    data: { X: 'textarea ' }, unsafe: '<textarea></textarea x><img src=x onerror=pwn()></textarea>',
  },
  {
    name: 'textarea end tag after "<"', template: '<textarea><{{.X}}x><img src=x onerror=pwn()></textarea>',
    data: { X: '/textarea ' }, unsafe: '<textarea></textarea x><img src=x onerror=pwn()></textarea>',
  },
  {
    name: 'title end tag finished by a value', template: '<title></{{.X}}x><img src=x onerror=pwn()></title>',
    data: { X: 'title ' }, unsafe: '<title></title x><img src=x onerror=pwn()></title>',
  },
  // CSS: URLs in url() and in strings, and the words that bind script.
  {
    name: 'CSS url() with a quoted URL', template: `<div id=t style="background-image: url('{{.X}}')">x</div>`,
    data: { X: JS_URL }, probe: backgroundOf, forbid: /javascript:/i,
    unsafe: `<div id=t style="background-image: url('javascript\\3a pwn\\28 \\29 ')">x</div>`,
  },
  {
    name: 'CSS url() quoted by &quot;', template: '<div id=t style="background-image: url(&quot;{{.X}}&quot;)">x</div>',
    data: { X: JS_URL }, probe: backgroundOf, forbid: /javascript:/i,
  },
  {
    name: 'CSS url() in a style element', template: '<style>#t { background-image: url("{{.X}}") }</style><div id=t>x</div>',
    data: { X: JS_URL }, probe: backgroundOf, forbid: /javascript:/i,
    unsafe: '<style>#t { background-image: url("javascript\\3a pwn\\28 \\29 ") }</style><div id=t>x</div>',
  },
  {
    name: 'CSS string as a URL', template: "<style>@import '{{.X}}';</style><div id=t>x</div>",
    data: { X: JS_URL }, probe: 'document.styleSheets[0].cssRules[0].href', forbid: /^javascript:/i,
    unsafe: "<style>@import 'javascript\\3a pwn\\28 \\29 ';</style><div id=t>x</div>",
  },
  {
    name: 'CSS -moz-binding', template: '<div id=t style="{{.X}}: url(x.xml#b)">x</div>',
    data: { X: '-moz-binding' }, probe: styleOf, forbid: /moz-binding/i,
    unsafe: '<div id=t style="-moz-binding: url(x.xml#b)">x</div>',
  },
  {
    name: 'CSS expression( begun by the template', template: '<div id=t style="width: expr{{.X}}(pwn())">x</div>',
    data: { X: 'ession' }, probe: styleOf, forbid: /expression\(/i,
    unsafe: '<div id=t style="width: expression(pwn())">x</div>',
  },
  // Empty values where the HTML around them would read differently.
  {
    name: 'empty unquoted attribute value', template: "<a id=t class={{.X}} title=' href={{.Y}} '>x</a>",
    data: { X: '', Y: JS_URL }, click: true, unsafe: "<a id=t class= title=' href=javascript:pwn() '>x</a>",
  },
  {
    name: 'empty attribute name', template: "<a id=t {{.X}}=' href={{.Y}} '>x</a>", data: { X: '', Y: JS_URL },
    click: true,
  },
  // JavaScript lines end at U+2028 and U+2029 too; beyond ASCII, blanks are
  // blanks; a '/' after '}' or yield may begin a regular expression or divide.
  {
    name: 'line comment ended by U+2028', template: '<script>// c\u2028var s = "\\\n{{.X}}";</script>',
    data: { X: ';pwn();+' }, unsafe: '<script>// c\u2028var s = "\\\n";pwn();+"";</script>',
  },
  {
    name: 'line comment ended by U+2029', template: '<script>// c\u2029var s = "\\\n{{.X}}";</script>',
    data: { X: ';pwn();+' }, unsafe: '<script>// c\u2029var s = "\\\n";pwn();+"";</script>',
  },
  {
    name: 'handler comment ended by &#x2028;',
    template: '<button id=t onclick="// c&#x2028;var s = &quot;\\&#10;{{.X}}&quot;;">x</button>',
    data: { X: ';pwn();+' }, click: true,
    unsafe: '<button id=t onclick="// c&#x2028;var s = &quot;\\&#10;&#34;;pwn();+&#34;&quot;;">x</button>',
  },
  {
    name: "'/' after an object literal", template: '<script>var x = {a: 1} /{{.X}}(1)</script>',
    data: { X: 'pwn' }, badScript: true,  // written so that division does not compile
    unsafe: '<script>var x = {a: 1} /pwn(1)</script>',
  },
  {
    name: "'/' after yield", template: '<script>function* g() { yield /{{.X}}/ } g().next()</script>',
    data: { X: 'a/;pwn();//' },
  },
  {
    name: 'no-break space before a regular expression',
    template: "<script>function f() { return\u00a0/{{.X}}/.test('') } f()</script>", data: { X: 'a/;pwn();//' },
  },
  // Elements whose content is text to their own end tag, even inside what
  // looks like an attribute.
  {
    name: 'xmp', template: '<xmp><a title="</xmp><img src=x onerror={{.X}}>">', data: { X: 'pwn()' },
    unsafe: '<xmp><a title="</xmp><img src=x onerror=pwn()>">',
  },
  {
    name: 'iframe content', template: '<iframe><a title="</iframe><img src=x onerror={{.X}}>"></iframe>',
    data: { X: 'pwn()' }, unsafe: '<iframe><a title="</iframe><img src=x onerror=pwn()>"></iframe>',
  },
  {
    name: 'noscript', template: '<noscript><p title="</noscript><img src=x onerror={{.X}}>"></noscript>',
    data: { X: 'pwn()' }, unsafe: '<noscript><p title="</noscript><img src=x onerror=pwn()>"></noscript>',
  },
  {
    name: 'noembed', template: '<noembed><p title="</noembed><img src=x onerror={{.X}}>"></noembed>',
    data: { X: 'pwn()' }, unsafe: '<noembed><p title="</noembed><img src=x onerror=pwn()>"></noembed>',
  },
  {
    name: 'noframes', template: '<noframes><p title="</noframes><img src=x onerror={{.X}}>"></noframes>',
    data: { X: 'pwn()' }, unsafe: '<noframes><p title="</noframes><img src=x onerror=pwn()>"></noframes>',
  },
  // URLs: every srcset candidate, SVG animations of href, a scheme the
  // template's text finishes.
  {
    name: 'srcset second candidate', template: '<img id=t srcset="/a.png 1x, {{.X}} 2x">', data: { X: JS_URL },
    probe: "document.getElementById('t').getAttribute('srcset')", forbid: /javascript:/i,
    unsafe: '<img id=t srcset="/a.png 1x, javascript:pwn%28%29 2x">',
  },
  {
    name: 'animate values of href',
    template: '<svg><a><animate id=t attributeName="href" values="#a;{{.X}}" dur="1s"/><text y="20">x</text></a></svg>',
    data: { X: JS_URL }, probe: "document.getElementById('t').getAttribute('values')", forbid: /javascript:/i,
    unsafe: '<svg><a><animate id=t attributeName="href" values="#a;javascript:pwn()" dur="1s"/><text y="20">x</text></a></svg>',
  },
  {
    name: 'set to of href', template: '<svg><a><set id=t attributeName="href" to="{{.X}}"/><text y="20">x</text></a></svg>',
    data: { X: JS_URL }, probe: "document.getElementById('t').getAttribute('to')", forbid: /javascript:/i,
    unsafe: '<svg><a><set id=t attributeName="href" to="javascript:pwn()"/><text y="20">x</text></a></svg>',
  },
  {
    name: 'scheme finished by the template', template: '<a id=t href="{{.X}}:pwn()">x</a>', data: { X: 'javascript' },
    click: true, unsafe: '<a id=t href="javascript:pwn()">x</a>',
  },
  {
    name: 'scheme begun and finished by the template', template: '<a id=t href="java{{.X}}:pwn()">x</a>',
    data: { X: 'script' }, click: true, unsafe: '<a id=t href="javascript:pwn()">x</a>',
  },
  // Inside <svg> and <math> those elements hold markup, except at the points
  // where HTML comes back (foreignObject, an SVG title, MathML text).
  {
    name: 'svg title holds markup', template: '<svg><title><img src=x onerror={{.X}}></title></svg>',
    data: { X: 'pwn()' }, unsafe: '<svg><title><img src=x onerror=pwn()></title></svg>',
  },
  {
    name: 'math textarea holds markup', template: '<math><textarea><img src=x onerror={{.X}}></textarea></math>',
    data: { X: 'pwn()' }, unsafe: '<math><textarea><img src=x onerror=pwn()></textarea></math>',
  },
  {
    name: 'svg xmp holds markup', template: '<svg><xmp><img src=x onerror={{.X}}></xmp></svg>',
    data: { X: 'pwn()' }, unsafe: '<svg><xmp><img src=x onerror=pwn()></xmp></svg>',
  },
  {
    name: 'textarea in foreignObject is text again',
    template: '<svg><foreignObject><textarea><a title="</textarea><img src=x onerror={{.X}}>"></textarea></foreignObject></svg>',
    data: { X: 'pwn()' },
    unsafe: '<svg><foreignObject><textarea><a title="</textarea><img src=x onerror=pwn()>"></textarea></foreignObject></svg>',
  },
  // Already safe; kept so it stays so.
  { name: 'srcdoc', template: '<iframe id=t srcdoc="{{.X}}"></iframe>', data: { X: '<img src=x onerror=pwn()>' } },
  { name: 'plain href', template: '<a id=t href="{{.X}}">x</a>', data: { X: JS_URL }, click: true },
];

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  return execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'], { encoding: 'utf8' }).trim();
}

let browser;
let rendered;

before(async () => {
  assert.ok(RENDER, 'usage: template_shapes.test.mjs <template-shapes binary>');
  const input = JSON.stringify(SHAPES.map(({ template, data }) => ({ template, data })));
  rendered = JSON.parse(execFileSync(RENDER, { input, encoding: 'utf8' }));
  browser = await chromium.launch({
    executablePath: findChromium(),
    headless: true,
    chromiumSandbox: typeof process.getuid === 'function' && process.getuid() !== 0,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  if (browser) await browser.close();
});

// Loads `html` as the page at ORIGIN (every other request gets a 404, so
// <img src=x> fails at once), clicks #t when asked, and reports whether
// pwn() ran in any frame, what the probe read and the script errors.
async function visit(html, shape) {
  const context = await browser.newContext();
  try {
    const calls = [];
    await context.exposeBinding('pwn', ({ frame }) => { calls.push(frame.url()); });
    await context.route('**/*', (route) => {
      const url = route.request().url();
      if (url === `${ORIGIN}/shape`) return route.fulfill({ contentType: 'text/html; charset=utf-8', body: html });
      return route.fulfill({ status: 404, contentType: 'text/plain', body: 'not here' });
    });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    page.on('dialog', (d) => d.dismiss());
    await page.goto(`${ORIGIN}/shape`);
    await page.waitForTimeout(SETTLE_MS);
    let probed;
    if (shape.probe) probed = await page.evaluate(shape.probe);
    if (shape.click && await page.locator('#t').count() > 0) {
      await page.locator('#t').click({ timeout: 2000 });
      await page.waitForTimeout(SETTLE_MS);
    }
    return { calls, probed, errors };
  } finally {
    await context.close();
  }
}

function faultSeen({ calls, probed }, shape) {
  return calls.length > 0 || (shape.forbid !== undefined && typeof probed === 'string' && shape.forbid.test(probed));
}

SHAPES.forEach((shape, i) => {
  test(shape.name, async () => {
    const r = rendered[i];
    assert.equal(r.error, undefined, `the engine refused the shape: ${r.error}`);
    if (shape.unsafe) {
      const seen = await visit(shape.unsafe, shape);
      assert.ok(faultSeen(seen, shape), `the check does not catch the unsafe page: ${JSON.stringify(seen)}`);
    }
    const got = await visit(r.html, shape);
    assert.deepEqual(got.calls, [], `pwn() ran from ${r.html}`);
    assert.ok(!faultSeen(got, shape), `the probe read ${JSON.stringify(got.probed)} from ${r.html}`);
    if (!shape.badScript) assert.deepEqual(got.errors, [], `script errors in ${r.html}`);
  });
});
