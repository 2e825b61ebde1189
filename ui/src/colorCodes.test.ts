import { describe, expect, it } from "vitest";
import { parseColorCodes, stripColorCodes, type Run } from "./colorCodes";

const red = "#ff5555";

describe("parseColorCodes", () => {
  it.each<[string, string, Run[]]>([
    ["plain text", "Добро пожаловать", [{ text: "Добро пожаловать", style: {} }]],
    [
      "a colour, bold on top of it, then back to plain",
      "§cone §ltwo §rthree",
      [
        { text: "one ", style: { color: red } },
        { text: "two ", style: { color: red, bold: true } },
        { text: "three", style: {} },
      ],
    ],
    [
      "codes in upper case",
      "§CRed§LBold",
      [
        { text: "Red", style: { color: red } },
        { text: "Bold", style: { color: red, bold: true } },
      ],
    ],
    [
      "a colour cancels the flags",
      "§l§ncut§aclean",
      [
        { text: "cut", style: { bold: true, underline: true } },
        { text: "clean", style: { color: "#55ff55" } },
      ],
    ],
    [
      "black and dark blue are lightened",
      "§0a§1b",
      [
        { text: "a", style: { color: "#4a4a4a" } },
        { text: "b", style: { color: "#4646e6" } },
      ],
    ],
    [
      "a hexadecimal colour keeps the digits as written",
      "§x§A§b§1§2§3§4word",
      [{ text: "word", style: { color: "#Ab1234" } }],
    ],
    [
      "a broken third pair: the x changes nothing and the pairs are ordinary codes",
      "§lB§x§a§b§zword",
      [
        { text: "B", style: { bold: true } },
        { text: "word", style: { color: "#55ffff" } },
      ],
    ],
    [
      "an unknown code changes nothing and is not shown",
      "§oit§qalic",
      [
        { text: "it", style: { italic: true } },
        { text: "alic", style: { italic: true } },
      ],
    ],
    ["a lone § at the end is consumed", "end§", [{ text: "end", style: {} }]],
    [
      "strike and underline",
      "§m§nx",
      [{ text: "x", style: { strike: true, underline: true } }],
    ],
    ["no markup is made of angle brackets", "<b>§6gold</b>", [
      { text: "<b>", style: {} },
      { text: "gold</b>", style: { color: "#ffaa00" } },
    ]],
  ])("%s", (_, text, runs) => expect(parseColorCodes(text)).toEqual(runs));
});

describe("stripColorCodes", () => {
  it.each([
    ["§cRed §lbold§r plain", "Red bold plain"],
    ["§x§f§f§0§0§0§0hex", "hex"],
    ["§x§f§fbroken", "broken"],
    ["§Q", ""],
    ["tail§", "tail"],
    ["нет кодов", "нет кодов"],
  ])("%j", (text, plain) => expect(stripColorCodes(text)).toBe(plain));
});
