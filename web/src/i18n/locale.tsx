import { createContext } from "preact";
import type { ComponentChildren } from "preact";
import { useCallback, useContext, useMemo, useState } from "preact/hooks";
import { initialLocale, writeStoredLocale } from "./choose";
import { translator, type Locale, type Translate } from "./translate";

export interface LocaleContextValue {
  locale: Locale;
  setLocale: (locale: Locale) => void;
  t: Translate;
}

const LocaleContext = createContext<LocaleContextValue | null>(null);

export function LocaleProvider(props: { children: ComponentChildren; initial?: Locale }) {
  const [locale, setCurrent] = useState<Locale>(() => props.initial ?? initialLocale());
  const setLocale = useCallback((next: Locale) => {
    setCurrent(next);
    writeStoredLocale(next);
  }, []);
  const value = useMemo(() => ({ locale, setLocale, t: translator(locale) }), [locale, setLocale]);
  return <LocaleContext.Provider value={value}>{props.children}</LocaleContext.Provider>;
}

export function useLocale(): LocaleContextValue {
  const value = useContext(LocaleContext);
  if (!value) throw new Error("useLocale outside LocaleProvider");
  return value;
}
