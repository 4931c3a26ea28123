import { useEffect, useRef } from 'preact/hooks';
import { AccountsSection } from '../accounts/AccountsSection';
import { AiProfilesSection } from './AiProfilesSection';
import { AiPromptsSection } from './AiPromptsSection';
import { BackupSection } from './BackupSection';
import { ClassifySection } from './ClassifySection';
import { ExportSection } from './ExportSection';
import { LocalServicesSection } from './LocalServicesSection';
import { MarksExportSection } from './MarksExportSection';
import { OpmlSection } from './OpmlSection';
import { ProxySection } from './ProxySection';
import { RulesSection } from './RulesSection';
import { SpeechSection } from './SpeechSection';
import { ThemeSection } from './ThemeSection';
import { UpdatesSection } from './UpdatesSection';
import { WindowSection } from './WindowSection';
import './settings.css';

export function SettingsView({ onClose }: { onClose(): void }) {
  const heading = useRef<HTMLHeadingElement>(null);
  // Keyboard users land on the screen, not on the gear button behind it.
  useEffect(() => heading.current?.focus(), []);

  return (
    <div class="settings" role="region" aria-labelledby="settings-title"
      onKeyDown={(e) => {
        if (e.key === 'Escape' && !e.defaultPrevented) {
          e.preventDefault();
          onClose();
        }
      }}>
      <header class="settings-header">
        <h1 id="settings-title" tabIndex={-1} ref={heading}>设置</h1>
        <button type="button" onClick={onClose}>返回阅读</button>
      </header>
      <div class="settings-body">
        <OpmlSection />
        <AccountsSection />
        <ExportSection />
        <MarksExportSection />
        <BackupSection />
        <RulesSection />
        <ProxySection />
        <AiProfilesSection />
        <AiPromptsSection />
        <ClassifySection />
        <SpeechSection />
        <LocalServicesSection />
        <WindowSection />
        <ThemeSection />
        <UpdatesSection />
      </div>
    </div>
  );
}
