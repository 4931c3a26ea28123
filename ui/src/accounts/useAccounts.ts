// The account list, loaded once and again on every "accounts-changed"; the
// callback runs on each change too (an account's feeds come and go with it).
import { useEffect, useRef, useState } from 'preact/hooks';
import { listen } from '../ipc';
import { listAccounts, type AccountView } from './api';

export function useAccounts(onChange?: () => void): AccountView[] {
  const [accounts, setAccounts] = useState<AccountView[]>([]);
  const changed = useRef(onChange);
  changed.current = onChange;
  useEffect(() => {
    let asked = 0;
    const load = () => {
      const mine = ++asked;
      // A slower earlier answer never replaces a newer one.
      listAccounts().then((a) => mine === asked && setAccounts(a), () => {});
    };
    load();
    return listen('accounts-changed', () => {
      load();
      changed.current?.();
    });
  }, []);
  return accounts;
}
