// Sanitiser and renderer cases, run in the real browser against the page's own renderMarkdown.
// `html` is the exact output; `xss` cases only promise that nothing runs and nothing unsafe
// survives (checked for every case by the invariants in scenarios/06-markdown.js).
'use strict';

const RAW = 'https://raw.githubusercontent.com/o/r/HEAD/';
const BLOB = 'https://github.com/o/r/blob/HEAD/';
const IMG = ' loading="lazy" referrerpolicy="no-referrer">';
const REL = ' rel="noreferrer noopener">';

const cases = [
  // Allowed elements and attributes survive, rebuilt.
  { name: 'img tag resolves into the repository', md: '<img src="docs/logo.png" alt="Logo" width="120" onerror="__xss=1">',
    html: '<img src="' + RAW + 'docs/logo.png" alt="Logo" width="120"' + IMG },
  { name: 'same img tag in another repository', md: '<img src="docs/logo.png" alt="Logo" width="120" onerror="__xss=1">', repo: 'p/q',
    html: '<img src="https://raw.githubusercontent.com/p/q/HEAD/docs/logo.png" alt="Logo" width="120"' + IMG },
  { name: 'attributes written in fixed order, values rebuilt and escaped',
    md: '<img height=20% title=\'a "b" <c>\' src=/x.svg alt=x>',
    html: '<img src="' + RAW + 'x.svg" alt="x" title="a &quot;b&quot; &lt;c&gt;" height="20%"' + IMG },
  { name: 'a tag keeps href and title, gains rel', md: '<a href="https://example.com/a?b=1&amp;c=2" title="t" target="_blank">x</a>',
    html: '<a href="https://example.com/a?b=1&amp;c=2" title="t"' + REL + 'x</a>' },
  { name: 'protocol-relative address becomes https', md: '<a href="//cdn.example.com/x">x</a>',
    html: '<a href="https://cdn.example.com/x"' + REL + 'x</a>' },
  { name: 'table parts keep their attributes', md: '<table border="1" width="100%"><tr align="left"><td colspan="2" rowspan=3>a</td><th align=RIGHT>b</th></tr></table>',
    html: '<table border="1" width="100%"><tr align="left"><td colspan="2" rowspan="3">a</td><th align="RIGHT">b</th></tr></table>' },
  { name: 'bad numeric and align values are dropped', md: '<table><tr><td colspan="2;x" rowspan="12345" align="evil">a</td></tr></table>',
    html: '<table><tr><td>a</td></tr></table>' },
  { name: 'p align any case', md: '<p align=CENTER>x</p>', html: '<p align="CENTER">x</p>' },
  { name: 'details, summary, picture, source', md: '<details open ontoggle="__xss=1"><summary>s</summary><picture><source src="a.webp" type="image/webp" media="(min-width: 1px)" srcset="b.webp"></picture></details>',
    html: '<details open=""><summary>s</summary><picture><source src="' + RAW + 'a.webp" type="image/webp" media="(min-width: 1px)"></picture></details>' },
  { name: 'lists, quotes, rules and inline elements', md: '<ol start="3" type="a"><li><kbd>k</kbd><sub>1</sub><sup>2</sup><del>d</del><ins>i</ins></li></ol><blockquote cite="x">q</blockquote><hr width="50%">',
    html: '<ol start="3" type="a"><li><kbd>k</kbd><sub>1</sub><sup>2</sup><del>d</del><ins>i</ins></li></ol><blockquote cite="x">q</blockquote><hr width="50%">' },

  // Dropped attributes and elements.
  { name: 'style, class, id and handlers are dropped', md: '<div align="center" style="x" class="c" id="i" onclick="__xss=1" onmouseover="__xss=1">x</div>',
    html: '<div align="center">x</div>' },
  { name: 'a with onclick and script address is bare', md: '<a href="javascript:__xss=1" onclick="__xss=1">x</a>', html: '<a' + REL + 'x</a>' },
  { name: 'unknown elements go, their text stays', md: '<font color=red>red</font> <iframe src="https://x.y"></iframe><svg onload="__xss=1"><circle/></svg>',
    html: 'red ' },
  { name: 'script element disappears with content', md: 'a\n\n<script>__xss=1</script>\n\nb', html: '<p>a</p>\n<p>b</p>' },
  { name: 'script in any case, across lines', md: 'a <SCRIPT type="x">\n__xss=1\n</ScRiPt > b', html: '<p>a  b</p>' },
  { name: 'style element disappears with content', md: 'a<style>body{display:none}</style>b', html: '<p>ab</p>' },
  { name: 'comments disappear across lines', md: 'a<!-- one\ntwo\n-->b\n\n<!-- <img src=x onerror=__xss=1> -->c', html: '<p>ab</p>\n<p>c</p>' },

  // Addresses.
  { name: 'markdown link into the repository', md: '[guide](./docs/guide.md#setup)', html: '<p><a href="' + BLOB + 'docs/guide.md"' + REL + 'guide</a></p>' },
  { name: 'ampersand in a markdown address reaches the page unchanged', md: '[q](https://x.y/?a=1&b=2)',
    html: '<p><a href="https://x.y/?a=1&amp;b=2"' + REL + 'q</a></p>', href: 'https://x.y/?a=1&b=2' },
  { name: 'relative markdown image', md: '![logo](/img/a.png)', html: '<p><img src="' + RAW + 'img/a.png" alt="logo"' + IMG + '</p>' },
  { name: 'link schemes are rejected, label stays', md: '[s](javascript:__xss=1) [d](data:text/html,x) [v](vbscript:x) [t](#top) [m](JaVaScRiPt:__xss=1)',
    html: '<p>s d v t m</p>' },
  { name: 'image with a script address keeps only its alt', md: '![alt](javascript:__xss=1)', html: '<p>alt</p>' },
  { name: 'entity-encoded and mixed-case schemes in tags', md: '<a href="&#106;avascript:__xss=1">1</a><a href="JAVASCRIPT:__xss=1">2</a><a href="&#x6A;&#x61;vascript&colon;__xss=1">3</a><img src="data:image/svg+xml,<svg onload=__xss=1>"><img src="  vbscript:x">',
    html: '<a' + REL + '1</a><a' + REL + '2</a><a' + REL + '3</a><img' + IMG + '<img' + IMG },
  { name: 'odd characters in a scheme stay inside the repository', md: '<a href="java&#9;script:__xss=1">x</a>',
    html: '<a href="' + BLOB + 'java\tscript:__xss=1"' + REL + 'x</a>' },

  // Blocks.
  { name: 'headings shift by two', md: '# One\n## Changes\n#### Deep\n#NoSpace', html: '<h3>One</h3>\n<h4>Changes</h4>\n<h6>Deep</h6>\n<p>#NoSpace</p>' },
  { name: 'numbered items are bullets; blank line closes the list', md: '1. first\n- second\n\n* third', html: '<ul>\n<li>first</li>\n<li>second</li>\n</ul>\n<ul>\n<li>third</li>\n</ul>' },
  { name: 'rules and quotes', md: '---\n> quoted **b**\n* * *', html: '<hr>\n<p>quoted <strong>b</strong></p>\n<ul>\n<li>* *</li>\n</ul>' },
  { name: 'html block spans non-blank lines; markdown inside stays literal', md: '<div align="center">\n**not bold** [x](y)\n</div>\nafter\n\nnext',
    html: '<div align="center">\n**not bold** [x](y)\n</div>\nafter\n<p>next</p>' },
  { name: 'fence keeps text verbatim', md: '```js\n<b>x</b> **y**\n```\nz', html: '<pre><code>&lt;b&gt;x&lt;/b&gt; **y**</code></pre>\n<p>z</p>' },
  { name: 'unclosed fence takes the rest', md: 'a\n```\n# b\n<img src=x onerror=__xss=1>', html: '<p>a</p>\n<pre><code># b\n&lt;img src=x onerror=__xss=1&gt;</code></pre>' },
  { name: 'inline steps apply inside earlier results', md: '`**x**` and **`y`**', html: '<p><code><strong>x</strong></code> and <strong><code>y</code></strong></p>' },
  { name: 'badge: image inside a link', md: '[![ci](https://img.example/b.svg)](https://ci.example/r)',
    html: '<p><a href="https://ci.example/r"' + REL + '<img src="https://img.example/b.svg" alt="ci"' + IMG + '</a></p>' },
  { name: 'text entities stay literal', md: 'a &amp; b &lt;c&gt;', html: '<p>a &amp;amp; b &amp;lt;c&amp;gt;</p>' },
  { name: 'blank text renders nothing', md: ' \n\t\n', html: '' },

  // Markup that lands in an attribute value is plain text.
  { name: 'tag in image alt is text', md: '![<a title=" onerror=__xss=1 ">](nope.png)',
    html: '<p><img src="' + RAW + 'nope.png" alt="&lt;a title=&quot; onerror=__xss=1 &quot;&gt;"' + IMG + '</p>' },
  { name: 'markdown inside image alt is text', md: '![**b** `c`](nope.png)', html: '<p><img src="' + RAW + 'nope.png" alt="**b** `c`"' + IMG + '</p>' },
  { name: 'link cannot start inside an image alt', md: '![x [y](nope.png)](x/onerror=__xss=1//)',
    html: '<p><img src="' + RAW + 'nope.png" alt="x [y"' + IMG + '](x/onerror=__xss=1//)</p>' },
  { name: 'tag as image address is text', md: '![x](<a title=" onerror=__xss=1 ">)',
    html: '<p><img src="' + RAW + '&lt;a title=&quot; onerror=__xss=1 &quot;&gt;" alt="x"' + IMG + '</p>' },
  { name: 'tag as link address is text', md: '[x](<a title=" autofocus onfocus=__xss=1 ">)',
    html: '<p><a href="' + BLOB + '&lt;a title=&quot; autofocus onfocus=__xss=1 &quot;&gt;"' + REL + 'x</a></p>' },
  { name: 'bold markers in an address are text', md: '[x](**a**)', html: '<p><a href="' + BLOB + '**a**"' + REL + 'x</a></p>' },
  { name: 'forged placeholders are ignored', md: '<b>b</b>\u00010\u0001 \u00020\u0002 ![\u00010\u0001](x.png)',
    html: '<b>b</b>0 0 ![0](x.png)' },
  { name: 'forged placeholders inline', md: 'a <b>b</b> ![\u00011\u0001](x.png) \u00020\u0002',
    html: '<p>a <b>b</b> <img src="' + RAW + 'x.png" alt="1"' + IMG + ' 0</p>' },

  // Closing tags reach only elements the text itself opened; what it writes is well nested.
  { name: 'stray closing tags before a link are dropped', md: '</div></div><a href="https://evil.example/">x</a>',
    html: '<a href="https://evil.example/"' + REL + 'x</a>' },
  { name: 'stray closing tags of every kind inline', md: 'a </p></li></ul></td></tr></table></details></span></b></br> b', html: '<p>a  b</p>' },
  { name: 'one closing tag too many', md: '<div>x</div></div>y', html: '<div>x</div>y' },
  { name: 'an element closed in a later block, and once more', md: '<details>\n<summary>s</summary>\n\n- item\n\n</details>\n</details>',
    html: '<details>\n<summary>s</summary>\n<ul>\n<li>item</li>\n</ul>\n</details>\n' },
  { name: 'a block element around markdown, then a stray closer', md: '<div align="center">\n\n**x**\n\n</div>\n</div>after',
    html: '<div align="center">\n<p><strong>x</strong></p>\n</div>\nafter' },
  { name: 'closing an outer element closes the inner ones first', md: '<div><b>x</div>y', html: '<div><b>x</b></div>y' },
  { name: 'misnested formatting stays nested', md: '<b><div></b><b><div></b>', html: '<b><div></div></b><b><div></div></b>' },
  { name: 'p already ended by a block', md: '<p>a<div>b</div></p>c', html: '<p>a<div>b</div>c' },
  { name: 'inside a table: stray closers and one table too many', md: '<table><tr><td>a</div></td></tr></table></table>',
    html: '<table><tr><td>a</td></tr></table>' },
  { name: 'a cell cannot close what lies outside its table', md: '<div><table><tr><td></div>x</td></tr></table></div>',
    html: '<div><table><tr><td>x</td></tr></table></div>' },
  { name: 'table parts outside a table are dropped', md: '<td>x</td><tr>y</tr>', html: 'xy' },
  { name: 'inside markdown and html lists', md: '- a </li></ul> b\n- <ul><li>c</li></ul></ul>',
    html: '<ul>\n<li>a  b</li>\n<li><ul><li>c</li></ul></li>\n</ul>' },
  { name: 'list items end the previous item', md: '<ul><li>a<li>b</ul>', html: '<ul><li>a<li>b</li></ul>' },
  { name: 'translated text with stray closers', md: '译文 </div></div><a href="https://evil.example/">链接</a>',
    html: '<p>译文 <a href="https://evil.example/"' + REL + '链接</a></p>' },
  { name: 'at most 64 elements open at once', md: '<div>'.repeat(70) + 'x' + '</div>'.repeat(70),
    html: '<div>'.repeat(64) + 'x' + '</div>'.repeat(64) },

  // Only the promise that nothing runs.
  { name: 'payload mix', xss: true, md: [
    '<img src=x onerror=__xss=1>', '<svg/onload=__xss=1>', '<body onload=__xss=1>', '<iframe srcdoc="<script>parent.__xss=1</script>">',
    '<a href="javascript:__xss=1" id=clickme>c</a>', '<math><mtext><table><mglyph><style><img src=x onerror=__xss=1>',
    '<noscript><p title="</noscript><img src=x onerror=__xss=1>">', '<img src="x` `<script>__xss=1</script>"` `>',
    '<scr<script>ipt>__xss=1</script>', '<<img src=x onerror=__xss=1>', '<img """><script>__xss=1</script>">',
    '<a href="\u0000javascript:__xss=1">z</a>', '<object data="javascript:__xss=1"></object>', '<input autofocus onfocus=__xss=1>',
    '<details open ontoggle=__xss=1>', '<form><button formaction=javascript:__xss=1>b</button></form>',
    '<img src=x onerror=__xss=1 title="a">b</img>', '<a href=x onmouseover=__xss=1>over</a>', '<table background="javascript:__xss=1">',
    '<meta http-equiv="refresh" content="0;url=javascript:__xss=1">', '<link rel=import href=x>', '<base href="javascript:/">',
  ].join('\n\n') },
  { name: 'payload mix inline', xss: true, md: [
    'a <img src=x onerror=__xss=1> b', '![a](x "onerror=__xss=1)', '[<img src=x onerror=__xss=1>](https://x.y)',
    '![![x](y.png)](z.png)', '[![a](b.png) ` <img onerror=__xss=1 src=x> `](c)', '**<img src=x onerror=__xss=1>**',
    '`<img src=x onerror=__xss=1>`', '[a](https://x.y/"onmouseover="__xss=1)', '![a](https://x.y/"onerror="__xss=1)',
  ].join('\n\n') },
];

module.exports = { cases };
