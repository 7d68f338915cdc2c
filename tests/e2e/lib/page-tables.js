// The "tables" of GET /api/config as the program sends them, for scripted replies. A scenario
// against the program checks that it still sends exactly these (scenarios/09-page-rules.js).
'use strict';

const rows = [
  ['windows-x64', 'Windows x64', 'Win x64', 'Windows'],
  ['windows-x86', 'Windows x86', 'Win x86', 'Windows'],
  ['windows-arm64', 'Windows ARM64', 'Win ARM64', 'Windows'],
  ['macos-x64', 'macOS Intel', 'macOS Intel', 'macOS'],
  ['macos-arm64', 'macOS ARM64', 'macOS ARM', 'macOS'],
  ['macos-generic', 'macOS 通用', 'macOS', 'macOS'],
  ['linux-x64', 'Linux x64', 'Linux x64', 'Linux'],
  ['linux-x86', 'Linux x86', 'Linux x86', 'Linux'],
  ['linux-arm64', 'Linux ARM64', 'Linux ARM', 'Linux'],
  ['linux-armv7', 'Linux ARMv7', 'Linux ARMv7', 'Linux'],
  ['linux-generic', 'Linux 通用', 'Linux', 'Linux'],
  ['android-arm64', 'Android ARM64', 'Android ARM', 'Android'],
  ['android-armv7', 'Android ARMv7', 'Android ARMv7', 'Android'],
  ['android-x86', 'Android x86', 'Android x86', 'Android'],
  ['android-x64', 'Android x64', 'Android x64', 'Android'],
  ['android-generic', 'Android 通用', 'Android', 'Android'],
  ['generic', '通用/其他', '通用', '通用'],
];

const PAGE_TABLES = {
  platforms: rows.map(([id, label, short, group]) => ({ id, label, short, group })),
  platformGroups: ['Windows', 'macOS', 'Linux', 'Android', '通用'],
  keepMarker: '__KEEP__',
  defaultAIBase: 'https://api.openai.com/v1',
  aiBaseSuffixes: ['/chat/completions', '/models'],
  autoRefreshChoices: [0, 1, 3, 6, 12, 24],
};

module.exports = { PAGE_TABLES };
