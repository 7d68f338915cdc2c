// Sanitiser and renderer cases, run in the real browser against the page's own renderMarkdown.
// `opts` are its options (a README at HEAD without them); `html` is the exact output; `xss`
// cases only promise that nothing runs and nothing unsafe survives (checked for every case by
// the invariants in scenarios/06-markdown.js).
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
    html: '<p><a href="https://example.com/a?b=1&amp;c=2" title="t"' + REL + 'x</a></p>' },
  { name: 'protocol-relative address becomes https', md: '<a href="//cdn.example.com/x">x</a>',
    html: '<p><a href="https://cdn.example.com/x"' + REL + 'x</a></p>' },
  { name: 'table parts keep their attributes', md: '<table border="1" width="100%"><tr align="left"><td colspan="2" rowspan=3>a</td><th align=RIGHT>b</th></tr></table>',
    html: '<table border="1" width="100%"><tr align="left"><td colspan="2" rowspan="3">a</td><th align="RIGHT">b</th></tr></table>' },
  { name: 'bad numeric and align values are dropped', md: '<table><tr><td colspan="2;x" rowspan="12345" align="evil">a</td></tr></table>',
    html: '<table><tr><td>a</td></tr></table>' },
  { name: 'p align any case', md: '<p align=CENTER>x</p>', html: '<p align="CENTER">x</p>' },
  { name: 'details, summary, picture, source', md: '<details open ontoggle="__xss=1"><summary>s</summary><picture><source src="a.webp" type="image/webp" media="(min-width: 1px)" srcset="b.webp"></picture></details>',
    html: '<details open=""><summary>s</summary><picture><source src="' + RAW + 'a.webp" srcset="' + RAW + 'b.webp" type="image/webp" media="(min-width: 1px)"></picture></details>' },
  { name: 'lists, quotes, rules and inline elements', md: '<ol start="3" type="a"><li><kbd>k</kbd><sub>1</sub><sup>2</sup><del>d</del><ins>i</ins></li></ol><blockquote cite="x">q</blockquote><hr width="50%">',
    html: '<ol start="3" type="a"><li><kbd>k</kbd><sub>1</sub><sup>2</sup><del>d</del><ins>i</ins></li></ol><blockquote cite="x">q</blockquote><hr width="50%">' },

  // Dropped attributes and elements.
  { name: 'style, class, id and handlers are dropped', md: '<div align="center" style="x" class="c" id="i" onclick="__xss=1" onmouseover="__xss=1">x</div>',
    html: '<div align="center">x</div>' },
  { name: 'a with onclick and script address is bare', md: '<a href="javascript:__xss=1" onclick="__xss=1">x</a>', html: '<p><a' + REL + 'x</a></p>' },
  { name: 'unknown elements go, their text stays', md: '<font color=red>red</font> <iframe src="https://x.y"></iframe><svg onload="__xss=1"><circle/></svg>',
    html: '<p>red </p>' },
  { name: 'script element disappears with content', md: 'a\n\n<script>__xss=1</script>\n\nb', html: '<p>a</p>\n\n<p>b</p>' },
  { name: 'script in any case, across lines', md: 'a <SCRIPT type="x">\n__xss=1\n</ScRiPt > b', html: '<p>a  b</p>' },
  { name: 'style element disappears with content', md: 'a<style>body{display:none}</style>b', html: '<p>ab</p>' },
  { name: 'comments disappear across lines', md: 'a<!-- one\ntwo\n-->b\n\n<!-- <img src=x onerror=__xss=1> -->c', html: '<p>ab</p>\nc' },

  // Addresses.
  { name: 'markdown link into the repository keeps its fragment', md: '[guide](./docs/guide.md#setup)', html: '<p><a href="' + BLOB + 'docs/guide.md#setup"' + REL + 'guide</a></p>' },
  { name: 'ampersand in a markdown address reaches the page unchanged', md: '[q](https://x.y/?a=1&b=2)',
    html: '<p><a href="https://x.y/?a=1&amp;b=2"' + REL + 'q</a></p>', href: 'https://x.y/?a=1&b=2' },
  { name: 'relative markdown image', md: '![logo](/img/a.png)', html: '<p><img src="' + RAW + 'img/a.png" alt="logo"' + IMG + '</p>' },
  { name: 'link schemes are rejected, label stays; a fragment points into the box', md: '[s](javascript:__xss=1) [d](data:text/html,x) [v](vbscript:x) [t](#top) [m](JaVaScRiPt:__xss=1)',
    html: '<p><a' + REL + 's</a> <a' + REL + 'd</a> <a' + REL + 'v</a> <a href="#user-content-top"' + REL + 't</a> <a' + REL + 'm</a></p>' },
  { name: 'image with a script address keeps only its alt', md: '![alt](javascript:__xss=1)', html: '<p>alt</p>' },
  { name: 'entity-encoded and mixed-case schemes in tags', md: '<a href="&#106;avascript:__xss=1">1</a><a href="JAVASCRIPT:__xss=1">2</a><a href="&#x6A;&#x61;vascript&colon;__xss=1">3</a><img src="data:image/svg+xml,<svg onload=__xss=1>"><img src="  vbscript:x">',
    html: '<p><a' + REL + '1</a><a' + REL + '2</a><a' + REL + '3</a><img' + IMG + '<img' + IMG + '</p>' },
  { name: 'odd characters in a scheme stay inside the repository', md: '<a href="java&#9;script:__xss=1">x</a>',
    html: '<p><a href="' + BLOB + 'java\tscript:__xss=1"' + REL + 'x</a></p>' },

  // Blocks.
  { name: 'headings keep their level and get prefixed ids', md: '# One\n## Changes\n#### Deep\n#NoSpace', html: '<h1 id="user-content-one">One</h1>\n<h2 id="user-content-changes">Changes</h2>\n<h4 id="user-content-deep">Deep</h4>\n<p>#NoSpace</p>' },
  { name: 'numbered items make an ordered list; another marker starts a new list', md: '1. first\n- second\n\n* third', html: '<ol>\n<li>first</li>\n</ol>\n<ul>\n<li>second</li>\n</ul>\n<ul>\n<li>third</li>\n</ul>' },
  { name: 'rules and quotes as blocks', md: '---\n> quoted **b**\n* * *', html: '<hr>\n<blockquote>\n<p>quoted <strong>b</strong></p>\n</blockquote>\n<hr>' },
  { name: 'html block spans non-blank lines; markdown inside stays literal', md: '<div align="center">\n**not bold** [x](y)\n</div>\nafter\n\nnext',
    html: '<div align="center">\n**not bold** [x](y)\n</div>\nafter\n<p>next</p>' },
  { name: 'fence keeps text verbatim', md: '```js\n<b>x</b> **y**\n```\nz', html: '<pre><code>&lt;b&gt;x&lt;/b&gt; **y**\n</code></pre>\n<p>z</p>' },
  { name: 'unclosed fence takes the rest', md: 'a\n```\n# b\n<img src=x onerror=__xss=1>', html: '<p>a</p>\n<pre><code># b\n&lt;img src=x onerror=__xss=1&gt;</code></pre>' },
  { name: 'code spans are literal, code inside bold is code', md: '`**x**` and **`y`**', html: '<p><code>**x**</code> and <strong><code>y</code></strong></p>' },
  { name: 'badge: image inside a link', md: '[![ci](https://img.example/b.svg)](https://ci.example/r)',
    html: '<p><a href="https://ci.example/r"' + REL + '<img src="https://img.example/b.svg" alt="ci"' + IMG + '</a></p>' },
  { name: 'character references are read as text', md: 'a &amp; b &lt;c&gt;', html: '<p>a &amp; b &lt;c&gt;</p>' },
  { name: 'blank text renders nothing', md: ' \n\t\n', html: '' },

  // Markup that lands in an attribute value is plain text.
  { name: 'tag in image alt is text', md: '![<a title=" onerror=__xss=1 ">](nope.png)',
    html: '<p><img src="' + RAW + 'nope.png" alt="&lt;a title=&quot; onerror=__xss=1 &quot;&gt;"' + IMG + '</p>' },
  { name: 'markdown inside image alt is text', md: '![**b** `c`](nope.png)', html: '<p><img src="' + RAW + 'nope.png" alt="b c"' + IMG + '</p>' },
  { name: 'a link inside an image alt is its text', md: '![x [y](nope.png)](x/onerror=__xss=1//)',
    html: '<p><img src="' + RAW + 'x/onerror=__xss=1//" alt="x y"' + IMG + '</p>' },
  { name: 'pointed address with a tag in it is an encoded address', md: '![x](<a title=" onerror=__xss=1 ">)',
    html: '<p><img src="' + RAW + 'a%20title=%22%20onerror=__xss=1%20%22" alt="x"' + IMG + '</p>' },
  { name: 'pointed link address with a tag in it is an encoded address', md: '[x](<a title=" autofocus onfocus=__xss=1 ">)',
    html: '<p><a href="' + BLOB + 'a%20title=%22%20autofocus%20onfocus=__xss=1%20%22"' + REL + 'x</a></p>' },
  { name: 'bold markers in an address are text', md: '[x](**a**)', html: '<p><a href="' + BLOB + '**a**"' + REL + 'x</a></p>' },
  { name: 'forged placeholders are ignored', md: '<b>b</b>\u00010\u0001 \u00020\u0002 ![\u00010\u0001](x.png)',
    html: '<p><b>b</b>0 0 <img src="' + RAW + 'x.png" alt="0"' + IMG + '</p>' },
  { name: 'forged placeholders inline', md: 'a <b>b</b> ![\u00011\u0001](x.png) \u00020\u0002',
    html: '<p>a <b>b</b> <img src="' + RAW + 'x.png" alt="1"' + IMG + ' 0</p>' },

  // Closing tags reach only elements the text itself opened; what it writes is well nested.
  { name: 'stray closing tags before a link are dropped', md: '</div></div><a href="https://evil.example/">x</a>',
    html: '<a href="https://evil.example/"' + REL + 'x</a>' },
  { name: 'stray closing tags of every kind inline; </br> is a line break', md: 'a </p></li></ul></td></tr></table></details></span></b></br> b', html: '<p>a </p><br> b' },
  { name: 'one closing tag too many', md: '<div>x</div></div>y', html: '<div>x</div>y' },
  { name: 'an element closed in a later block, and once more', md: '<details>\n<summary>s</summary>\n\n- item\n\n</details>\n</details>',
    html: '<details>\n<summary>s</summary>\n<ul>\n<li>item</li>\n</ul>\n</details>' },
  { name: 'a block element around markdown, then a stray closer', md: '<div align="center">\n\n**x**\n\n</div>\n</div>after',
    html: '<div align="center">\n<p><strong>x</strong></p>\n</div>\nafter' },
  { name: 'closing an outer element closes the inner ones first', md: '<div><b>x</div>y', html: '<div><b>x</b></div>y' },
  { name: 'misnested formatting stays nested', md: '<b><div></b><b><div></b>', html: '<p><b><div><b><div></div></b></div>' },
  { name: 'p already ended by a block', md: '<p>a<div>b</div></p>c', html: '<p>a<div>b</div>c' },
  { name: 'inside a table: stray closers and one table too many', md: '<table><tr><td>a</div></td></tr></table></table>',
    html: '<table><tr><td>a</td></tr></table>' },
  { name: 'a cell cannot close what lies outside its table', md: '<div><table><tr><td></div>x</td></tr></table></div>',
    html: '<div><table><tr><td>x</td></tr></table></div>' },
  { name: 'table parts outside a table are dropped', md: '<td>x</td><tr>y</tr>', html: 'xy' },
  { name: 'inside markdown and html lists', md: '- a </li></ul> b\n- <ul><li>c</li></ul></ul>',
    html: '<ul>\n<li>a </li></ul> b\n<li>\n<ul><li>c</li></ul></li>\n' },
  { name: 'list items end the previous item', md: '<ul><li>a<li>b</ul>', html: '<ul><li>a<li>b</li></ul>' },
  { name: 'translated text with stray closers', md: '译文 </div></div><a href="https://evil.example/">链接</a>',
    html: '<p>译文 <a href="https://evil.example/"' + REL + '链接</a></p>' },
  { name: 'at most 64 elements open at once', md: '<div>'.repeat(70) + 'x' + '</div>'.repeat(70),
    html: '<div>'.repeat(64) + 'x' + '</div>'.repeat(64) },

  // What GitHub's filter allows beyond the plain list, and only that.
  { name: 'alert: a styled box with its title', md: '> [!WARNING]\n> Back up **first**.\n\n> [!NOTE] text after the marker\n> is a quote',
    html: '<div class="markdown-alert markdown-alert-warning">\n<p class="markdown-alert-title">警告</p>\n<p>Back up <strong>first</strong>.</p>\n</div>\n' +
      '<blockquote>\n<p>[!NOTE] text after the marker\nis a quote</p>\n</blockquote>' },
  { name: 'alert holding a nested quote stays one box', md: '> [!tip]\n> > inner\n>\n> after',
    html: '<div class="markdown-alert markdown-alert-tip">\n<p class="markdown-alert-title">提示</p>\n<blockquote>\n<p>inner</p>\n</blockquote>\n<p>after</p>\n</div>' },
  { name: 'classes other than the alert ones are dropped', md: '<div class="markdown-alert markdown-alert-note x">a</div><div class="markdown-alert  markdown-alert-caution">b</div><p class="markdown-alert-title" id="t">c</p><span class="markdown-alert">d</span>',
    html: '<div>a</div><div class="markdown-alert markdown-alert-caution">b</div><p class="markdown-alert-title">c</p><span>d</span>' },
  { name: 'task list items get disabled check boxes', md: '- [ ] todo\n- [x] done\n- [y] not a task\n\n<input type="checkbox" checked onclick="__xss=1"><input type="text" value="v"><input>',
    html: '<ul>\n<li><input type="checkbox" disabled> todo</li>\n<li><input type="checkbox" disabled checked> done</li>\n<li>[y] not a task</li>\n</ul>\n' +
      '<p><input type="checkbox" disabled checked></p>' },
  { name: 'headings get prefixed ids, numbered when repeated; fragments point at them', md: '## Install & Use\n## Install & Use\n### 安装 `npm`\n\n[a](#install--use) [b](#%E5%AE%89%E8%A3%85-npm) [c](#user-content-install--use-1)',
    html: '<h2 id="user-content-install--use">Install &amp; Use</h2>\n<h2 id="user-content-install--use-1">Install &amp; Use</h2>\n<h3 id="user-content-安装-npm">安装 <code>npm</code></h3>\n' +
      '<p><a href="#user-content-install--use"' + REL + 'a</a> <a href="#user-content-安装-npm"' + REL + 'b</a> <a href="#user-content-install--use-1"' + REL + 'c</a></p>' },
  { name: 'ids from raw html are prefixed; elsewhere dropped', md: '<h2 id="x">x</h2><a name="top"></a><li id="user-content-y">y</li><div id="z">z</div>',
    html: '<h2 id="user-content-x">x</h2><a id="user-content-top"' + REL + '</a><li id="user-content-y">y</li><div>z</div>' },
  { name: 'footnotes link both ways inside the box', md: 'Text[^n] and again[^n].\n\n[^n]: The note.',
    html: '<p>Text<sup><a href="#user-content-fn1" id="user-content-fnref1"' + REL + '1</a></sup> and again' +
      '<sup><a href="#user-content-fn1" id="user-content-fnref1:1"' + REL + '1</a></sup>.</p>\n' +
      '<div>\n<ol>\n<li id="user-content-fn1"><p>The note. <a href="#user-content-fnref1"' + REL + '↩</a>' +
      ' <a href="#user-content-fnref1:1"' + REL + '↩<sup>2</sup></a></p>\n</li>\n</ol>\n</div>' },
  { name: 'srcset inside picture only, every candidate resolved or left out', md: '<picture><source media="(prefers-color-scheme: dark)" srcset="dark.png, /d@2x.png 2x, javascript:__xss=1 3x, data:x 4x"><img src="light.png" alt="L"></picture><source srcset="x.png">',
    html: '<p><picture><source srcset="' + RAW + 'dark.png, ' + RAW + 'd@2x.png 2x" media="(prefers-color-scheme: dark)"><img src="' + RAW + 'light.png" alt="L"' + IMG + '</picture><source></p>' },
  { name: 'GitHub tables, strikethrough and autolinks', md: '| a | b | c |\n|:--|:-:|--:|\n| 1 | ~~2~~ | www.example.com/x. |',
    html: '<table>\n<thead>\n<tr>\n<th align="left">a</th>\n<th align="center">b</th>\n<th align="right">c</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n' +
      '<td align="left">1</td>\n<td align="center"><del>2</del></td>\n<td align="right"><a href="http://www.example.com/x"' + REL + 'www.example.com/x</a>.</td>\n</tr>\n</tbody>\n</table>' },
  { name: 'single and double tildes strike through; mixed ones do not', md: '~a~ and ~~b~~, a~b~c, ~c~~ and [~x~](https://x.y/)',
    html: '<p><del>a</del> and <del>b</del>, a<del>b</del>c, ~c~~ and <a href="https://x.y/"' + REL + '<del>x</del></a></p>' },
  { name: 'hard-wrapped lines stay one paragraph in a README', md: 'one\ntwo\n\nthree', html: '<p>one\ntwo</p>\n<p>three</p>' },
  { name: 'a release note breaks lines as written, links #123 and @user, and resolves into its tag', opts: { release: true, ref: 'v1.2' },
    md: 'Fixes #12 and x#3, by @octo-cat\n(@types/node, a@b.com, `#4`) [#5](https://x.y/) see [notes](docs/n.md) ![i](i.png)',
    html: '<p>Fixes <a href="https://github.com/o/r/issues/12"' + REL + '#12</a> and x#3, by <a href="https://github.com/octo-cat"' + REL + '@octo-cat</a><br>\n' +
      '(@types/node, <a' + REL + 'a@b.com</a>, <code>#4</code>) <a href="https://x.y/"' + REL + '#5</a> see <a href="https://github.com/o/r/blob/v1.2/docs/n.md"' + REL + 'notes</a> ' +
      '<img src="https://raw.githubusercontent.com/o/r/v1.2/i.png" alt="i"' + IMG + '</p>' },
  { name: 'a README leaves #123 and @user as text', md: 'Fixes #12 by @octo', html: '<p>Fixes #12 by @octo</p>' },
  { name: 'a script tag named in inline code swallows nothing', md: 'Use `<script type="module" />` here.\n\n```html\n<script>\n  go();\n</script>\n```\n\n## After',
    html: '<p>Use <code>&lt;script type=&quot;module&quot; /&gt;</code> here.</p>\n<pre><code>&lt;script&gt;\n  go();\n&lt;/script&gt;\n</code></pre>\n<h2 id="user-content-after">After</h2>' },

  // The page parses a document's tags together; one whose quote runs on past its end (as the
  // browser reads it) is parsed alone and dropped, and the others keep their own attributes.
  { name: 'a tag the browser reads longer than written spoils none of the others', md: '<div x\'y b=\'>a</div><b title="t">z</b><i title="u">w</i>',
    html: 'a<b>z</b><i>w</i>' },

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
    '<input type=checkbox autofocus onfocus=__xss=1 onclick=__xss=1 style="x">', '<input type="image" src=x onerror=__xss=1>',
    '<div class="markdown-alert markdown-alert-note" style="background:url(x)" onmouseover=__xss=1>a</div>',
    '<h2 id="x" onmouseover=__xss=1>h</h2>', '<a href="#x" onclick=__xss=1 id="javascript:__xss=1">in</a>', '<a href="#&quot; onclick=&quot;__xss=1">q</a>',
    '<picture><source srcset="javascript:__xss=1, data:text/html,x 2x" onerror=__xss=1><img src=x onerror=__xss=1></picture>',
    '> [!CAUTION]\n> <img src=x onerror=__xss=1>', '- [x] <img src=x onerror=__xss=1>', '</br onmouseover=__xss=1>',
    // The same with attribute values a Markdown parser reads as HTML.
    '<img src="x" onerror="__xss=1">', 'a <img src="y.png" onload="__xss=1" title="t"> b', '<svg onload="__xss=1"><image href="x" onerror="__xss=1"/></svg>',
    '<input type="checkbox" autofocus onfocus="__xss=1">', '<a href="x" onmouseover="__xss=1">over</a>', '<details open ontoggle="__xss=1"><summary>s</summary></details>',
    '<picture><source srcset="javascript:__xss=1, data:text/html,x 2x" onerror="__xss=1"><img src="x" onerror="__xss=1"></picture>',
    '<div class="markdown-alert markdown-alert-note" style="background:url(x)" onmouseover="__xss=1"><img src="z" onerror="__xss=1"></div>',
    '<h2 id="x" onmouseover="__xss=1"><img src="h.png" onerror="__xss=1"></h2>', '> [!TIP]\n> <img src="t" onerror="__xss=1">',
    '- [ ] <img src="u" onerror="__xss=1"> <a href="#x" onclick="__xss=1">in</a>',
  ].join('\n\n') },
  { name: 'payload mix inline', xss: true, md: [
    'a <img src=x onerror=__xss=1> b', '![a](x "onerror=__xss=1)', '[<img src=x onerror=__xss=1>](https://x.y)',
    '![![x](y.png)](z.png)', '[![a](b.png) ` <img onerror=__xss=1 src=x> `](c)', '**<img src=x onerror=__xss=1>**',
    '`<img src=x onerror=__xss=1>`', '[a](https://x.y/"onmouseover="__xss=1)', '![a](https://x.y/"onerror="__xss=1)',
    '[x](#"onmouseover="__xss=1) [y](#\' onmouseover=__xss=1)', '## a" onmouseover="__xss=1', 'x[^1]\n\n[^1]: <img src=x onerror=__xss=1>',
  ].join('\n\n') },
];

module.exports = { cases };
